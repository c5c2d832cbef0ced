// The vendor types of the MERO extensions and of the platform services library.
// Their layouts belong to the compute driver and the services library; this
// library only passes them through, so they stay incomplete here.
#pragma once

/* Handles, in the manner of cl_context. */
typedef struct _cl_perf_monitor_mero* cl_perf_monitor_mero;
typedef struct _cl_perf_monitor_group_id_mero* cl_perf_monitor_group_id_mero;
typedef struct _cl_perf_monitor_counter_id_mero* cl_perf_monitor_counter_id_mero;
typedef struct _cl_recording_mero* cl_recording_mero;

/* Records, only ever passed by const pointer. */
typedef struct _cl_array_arg_mero cl_array_arg_mero;
typedef struct _cl_offset_mero cl_offset_mero;
typedef struct _cl_workgroup_mero cl_workgroup_mero;
typedef struct _cl_array_kernel_exec_info_mero cl_array_kernel_exec_info_mero;

/* The services library's synchronisation object, only ever passed by pointer. */
typedef struct _dvk_syncobj dvk_syncobj;

/* What the performance-monitor entry points answer before the driver is
   bound: a positive status that no OpenCL header names. */
#define KX_PERF_MONITOR_NOT_READY 42240 /* 0xA500 */
