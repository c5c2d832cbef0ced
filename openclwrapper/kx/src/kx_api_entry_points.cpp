// The driver tier: mCLDrvAPI_ + every name of the API slot order and of the
// ML pair, and g_JumpTableDrv, the table a switch to this tier copies.
// Most members are the wrapper protocol around their own driver slot and are
// made from the API list; the ones that differ are written out below it.
// Every member called before the binding it needs has completed answers like
// its default-tier stub instead of calling an empty slot.
#include "kx_driver_call.h"
#include "kx_extension_lookup.h"
#include "kx_profiler.h"

using namespace kx_driver_call;

extern "C" {

#define KX_MEMBER_PROTOCOL(name, result, params, not_ready) \
  KX_EXPORT result mCLDrvAPI_##name(KX_PARAMS(params)) { \
    if (!driver_bound()) return not_ready; \
    return KX_MEMBER(name, [&] { return (g_JumpTableKX.*driver_function::name)(KX_ARGS(params)); }); \
  }
// The kernel-argument setters run concurrently with locked calls: one tail
// call, no lock, no trace.
#define KX_MEMBER_UNLOCKED(name, result, params, not_ready) \
  KX_EXPORT result mCLDrvAPI_##name(KX_PARAMS(params)) { \
    if (!driver_bound()) return not_ready; \
    return (g_JumpTableKX.*driver_function::name)(KX_ARGS(params)); \
  }
// Answered here without the driver: success, or a null handle.
#define KX_MEMBER_CONSTANT(name, result, params, not_ready) \
  KX_EXPORT result mCLDrvAPI_##name(KX_TYPES(params)) { return result{}; }
#define KX_MEMBER_CUSTOM(...)
#define KX_MEMBER_DISCOVERY(...)
#define KX_API(slot, name, result, params, not_ready, driver_tier, ...) \
  KX_MEMBER_##driver_tier(name, result, params, not_ready)
#include "kx_api.def"

#define KX_ML(slot, name, result, params, not_ready, mlb_slot) \
  KX_EXPORT result mCLDrvAPI_##name(KX_PARAMS(params)) { \
    if (!ml_bound()) return not_ready; \
    return KX_MEMBER(name, [&] { return g_JumpTableMLB.mlb_slot(KX_ARGS(params)); }); \
  }
#include "kx_api.def"

// The direct vendor entry points: the protocol on their own driver slot under
// their public name, with no dispatch table in between.
#define KX_DIRECT(name, result, params, not_ready) \
  KX_EXPORT result name(KX_PARAMS(params)) { \
    if (!driver_bound()) return not_ready; \
    return locked(#name, #name, line::name, [&] { return (g_JumpTableKX.*driver_function::name)(KX_ARGS(params)); }); \
  }
#include "kx_api.def"

// The protocol, with the profiler's initialisation inside the lock and the
// trace section, before the driver is asked.
KX_EXPORT cl_int mCLDrvAPI_clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  if (!driver_bound()) return CL_INVALID_VALUE;
  return KX_MEMBER(clGetPlatformIDs, [&] {
    openclwrapper::profiler_driver_hook();
    return g_JumpTableKX.kx_get_platform_ids(num_entries, platforms, num_platforms);
  });
}

// The driver's form takes two more values before errcode_ret, always zeros.
KX_EXPORT cl_program mCLDrvAPI_clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                                         const size_t* lengths, cl_int* errcode_ret) {
  if (!driver_bound()) return nullptr;
  return KX_MEMBER(clCreateProgramWithSource, [&] {
    return g_JumpTableKX.kx_create_program_with_source(context, count, strings, lengths, cl_uint{0}, std::uintptr_t{0},
                                                       errcode_ret);
  });
}

// The driver has only the SVM form: no SVM arguments and no kernel execution
// infos stand in for the two pairs that the plain form lacks.
KX_EXPORT cl_int mCLDrvAPI_clEnqueueRecordingMERO(
    cl_command_queue command_queue, cl_recording_mero recording, size_t num_args, const cl_array_arg_mero* arg_array,
    size_t num_global_offsets, const cl_offset_mero* global_offset_array, size_t num_global_workgroups,
    const cl_workgroup_mero* global_workgroup_array, size_t num_local_workgroups,
    const cl_workgroup_mero* local_workgroup_array, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
    cl_event* event) {
  if (!driver_bound()) return CL_INVALID_VALUE;
  return KX_MEMBER(clEnqueueRecordingMERO, [&] {
    return g_JumpTableKX.kx_enqueue_recording_svm_mero(command_queue, recording, num_args, arg_array, 0, nullptr,
                                                       num_global_offsets, global_offset_array, num_global_workgroups,
                                                       global_workgroup_array, num_local_workgroups,
                                                       local_workgroup_array, 0, nullptr, num_events_in_wait_list,
                                                       event_wait_list, event);
  });
}

// Answered from this library's own table of extension names, under the lock
// like any other lookup.
KX_EXPORT void* mCLDrvAPI_clGetExtensionFunctionAddress(const char* func_name) {
  if (!driver_bound()) return nullptr;
  return KX_MEMBER(clGetExtensionFunctionAddress, [&] { return openclwrapper::find_extension_function(func_name); });
}

// The platform is not consulted: the plain lookup answers, through whatever
// tier is active at this moment.
KX_EXPORT void* mCLDrvAPI_clGetExtensionFunctionAddressForPlatform(cl_platform_id, const char* func_name) {
  return clGetExtensionFunctionAddress(func_name);
}

}  // extern "C"

const KxDriverTierSlots g_JumpTableDrv = {
    {
#define KX_API(slot, name, ...) &mCLDrvAPI_##name,
#include "kx_api.def"
    },
    {
#define KX_ML(slot, name, ...) &mCLDrvAPI_##name,
#include "kx_api.def"
    },
};
