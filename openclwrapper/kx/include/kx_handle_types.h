// The object handle types of the API, once: each one's kind, its name and
// the error a call answers for an invalid one. The host driver answers a
// null handle with that error; the profiler counts objects by kind and
// names them in its leak report.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kx_cl.h"

// KX_HANDLE(kind, type, invalid_error): the MERO handles have no error of
// their own (0), and no platform serves them through a dispatch table.
#define KX_HANDLE_TYPES(KX_HANDLE) \
  KX_HANDLE(platform, cl_platform_id, CL_INVALID_PLATFORM) \
  KX_HANDLE(device, cl_device_id, CL_INVALID_DEVICE) \
  KX_HANDLE(context, cl_context, CL_INVALID_CONTEXT) \
  KX_HANDLE(queue, cl_command_queue, CL_INVALID_COMMAND_QUEUE) \
  KX_HANDLE(mem, cl_mem, CL_INVALID_MEM_OBJECT) \
  KX_HANDLE(sampler, cl_sampler, CL_INVALID_SAMPLER) \
  KX_HANDLE(program, cl_program, CL_INVALID_PROGRAM) \
  KX_HANDLE(kernel, cl_kernel, CL_INVALID_KERNEL) \
  KX_HANDLE(event, cl_event, CL_INVALID_EVENT) \
  KX_HANDLE(perf_monitor, cl_perf_monitor_mero, 0) \
  KX_HANDLE(recording, cl_recording_mero, 0)

enum class KxHandleKind : std::uint8_t {
  none,  // not an object handle
#define KX_HANDLE_KIND(kind, type, invalid_error) kind,
  KX_HANDLE_TYPES(KX_HANDLE_KIND)
#undef KX_HANDLE_KIND
};

template <typename T>
constexpr KxHandleKind kx_handle_kind() {
#define KX_HANDLE_KIND(kind, type, invalid_error) std::is_same_v<T, type> ? KxHandleKind::kind:
  return KX_HANDLE_TYPES(KX_HANDLE_KIND) KxHandleKind::none;
#undef KX_HANDLE_KIND
}

// The error for an invalid handle of `kind` (0 for none).
constexpr cl_int kx_invalid_handle_error(KxHandleKind kind) {
  switch (kind) {
#define KX_HANDLE_KIND(kind, type, invalid_error) \
  case KxHandleKind::kind: return invalid_error;
    KX_HANDLE_TYPES(KX_HANDLE_KIND)
#undef KX_HANDLE_KIND
    case KxHandleKind::none: break;
  }
  return 0;
}

// "cl_context" for a context; "?" for none.
constexpr const char* kx_handle_type_name(KxHandleKind kind) {
  switch (kind) {
#define KX_HANDLE_KIND(kind, type, invalid_error) \
  case KxHandleKind::kind: return #type;
    KX_HANDLE_TYPES(KX_HANDLE_KIND)
#undef KX_HANDLE_KIND
    case KxHandleKind::none: break;
  }
  return "?";
}
