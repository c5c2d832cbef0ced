// The compute driver library "libKX.so" for Linux, served by the machine's
// own OpenCL platforms. Every object handle is the vendor's own; a call is
// passed to the cl_khr_icd dispatch table that its first handle carries, as
// ICD loaders pass it. Where a loader would crash, this driver answers:
//   - a null handle gets the error of its kind (CL_INVALID_CONTEXT, ...),
//     but for a null platform, which stands for the first platform;
//   - a function the vendor's dispatch table lacks gets CL_INVALID_OPERATION
//     (for a function that returns a handle: null, with that code in
//     errcode_ret).
// The vendor MERO functions have no counterpart on these platforms and answer
// CL_INVALID_OPERATION in the same way, except clSetPerfHintMERO (the hint is
// accepted) and clEventWaitForSubmissionMERO (it waits). The ML entries
// answer CL_INVALID_OPERATION and do nothing.
#include <time.h>

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "icd_platforms.h"
#include "kx_errcode_ret.h"
#include "kx_export_alias.h"
#include "kx_handle_types.h"
#include "kx_name_prefixes.h"
#include "kx_tables.h"

namespace {

using kx_host::dispatch_of;

// The error a null handle of type T gets; 0 for a parameter that is not an
// object handle.
template <typename T>
constexpr cl_int null_handle_error() {
  return kx_invalid_handle_error(kx_handle_kind<T>());
}

// The index of the first parameter that is an object handle, or -1.
template <typename... A>
constexpr int first_handle() {
  constexpr bool is_handle[] = {(null_handle_error<A>() != 0)..., false};
  for (int i = 0; i < int(sizeof...(A)); ++i)
    if (is_handle[i]) return i;
  return -1;
}

// The answer of a call that cannot be served: the status itself, or a null
// handle with the status in errcode_ret (the last parameter, when it is one).
template <typename R, typename... A>
R refuse(cl_int status, A... a) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    if (cl_int* errcode_ret = kx_errcode_ret<R>(a...)) *errcode_ret = status;
    return nullptr;
  } else {
    return status;
  }
}

// Calls `function`, a slot of the platform's dispatch table, where the
// platform has it; a null slot refuses the call as the driver would.
template <typename R, typename Function, typename... A>
R forward(Function function, A... a) {
  if (!function) return refuse<R>(CL_INVALID_OPERATION, a...);
  return function(a...);
}

// A driver entry point served through the dispatch table of its first handle.
template <typename Row, typename Signature>
struct Dispatched;
template <typename Row, typename R, typename... A>
struct Dispatched<Row, R(A...)> {
  static R call(A... a) {
    if constexpr (!Row::template in_dispatch<cl_icd_dispatch>) {
      return refuse<R>(CL_INVALID_OPERATION, a...);
    } else {
      constexpr int h = first_handle<A...>();
      static_assert(h >= 0, "an entry point without a handle needs its own implementation below");
      auto handle = std::get<h>(std::tie(a...));
      if (!handle) return refuse<R>(null_handle_error<decltype(handle)>(), a...);
      return forward<R>(Row::slot_of(dispatch_of(handle)), a...);
    }
  }
};

// For each driver name: whether the dispatch table has the function it
// stands for, and how to read it.
#define KX_REQUIRED(slot, driver_name, signature) \
  struct driver_name##_row { \
    template <typename D> \
    static constexpr bool in_dispatch = requires(const D* d) { \
      d->signature; \
    }; \
    template <typename D> \
    static auto slot_of(const D* d) { \
      return d->signature; \
    } \
  };
#define KX_OPTIONAL(slot, driver_name, signature, fallback) KX_REQUIRED(slot, driver_name, signature)
#include "kx_driver.def"

// ---- Entry points that no first handle serves -------------------------------

// The lock pair. Everything this driver changes is the platform list, built
// once and never changed again, and the platforms underneath are thread-safe
// themselves: so the lock excludes nothing, and calls on different threads
// run at once. A lock held across the platform's blocking calls would stall
// every other thread, and deadlock a callback that the platform runs on its
// own thread while this one waits. The pair keeps a per-thread depth so that
// pairing can be checked (kx_host_lock_depth); a thread may take it again.
[[gnu::tls_model("initial-exec")]] thread_local int lock_depth = 0;

void lock_global_mutex(const char*, const char*, unsigned int) { ++lock_depth; }
void unlock_global_mutex() { --lock_depth; }

cl_int get_platform_ids(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  if ((num_entries == 0 && platforms) || (!platforms && !num_platforms)) return CL_INVALID_VALUE;
  const auto& all = kx_host::platforms();
  if (num_platforms) *num_platforms = cl_uint(all.size());
  if (all.empty()) return CL_PLATFORM_NOT_FOUND_KHR;
  for (cl_uint i = 0; platforms && i < num_entries && i < all.size(); ++i) platforms[i] = all[i];
  return CL_SUCCESS;
}

// A null platform stands for the first one, as the system's loader has it.
cl_platform_id platform_or_default(cl_platform_id platform) {
  if (!platform && !kx_host::platforms().empty()) return kx_host::platforms().front();
  return platform;
}

cl_int get_platform_info(cl_platform_id platform, cl_platform_info name, size_t size, void* value, size_t* size_ret) {
  platform = platform_or_default(platform);
  if (!platform) return CL_INVALID_PLATFORM;
  return forward<cl_int>(dispatch_of(platform)->clGetPlatformInfo, platform, name, size, value, size_ret);
}

cl_int get_device_ids(cl_platform_id platform, cl_device_type type, cl_uint num_entries, cl_device_id* devices,
                      cl_uint* num_devices) {
  platform = platform_or_default(platform);
  if (!platform) return CL_INVALID_PLATFORM;
  return forward<cl_int>(dispatch_of(platform)->clGetDeviceIDs, platform, type, num_entries, devices, num_devices);
}

// What CL_CONTEXT_PLATFORM names in a property list: nothing (no such
// property), one of the platforms, or something else, which is never
// dereferenced.
struct NamedPlatform {
  bool named = false;
  cl_platform_id platform = nullptr;  // null when named but not a platform
};
NamedPlatform platform_in(const cl_context_properties* properties) {
  for (const cl_context_properties* p = properties; p && *p; p += 2)
    if (p[0] == CL_CONTEXT_PLATFORM) return {true, kx_host::known_platform(reinterpret_cast<cl_platform_id>(p[1]))};
  return {};
}

cl_context create_context(const cl_context_properties* properties, cl_uint num_devices, const cl_device_id* devices,
                          void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*), void* user_data,
                          cl_int* errcode_ret) {
  NamedPlatform named = platform_in(properties);
  if (named.named && !named.platform) return refuse<cl_context>(CL_INVALID_PLATFORM, errcode_ret);
  const void* object = named.platform;
  if (!object) {
    if (num_devices == 0 || !devices) return refuse<cl_context>(CL_INVALID_VALUE, errcode_ret);
    if (!devices[0]) return refuse<cl_context>(CL_INVALID_DEVICE, errcode_ret);
    object = devices[0];
  }
  return forward<cl_context>(dispatch_of(object)->clCreateContext, properties, num_devices, devices, notify, user_data,
                             errcode_ret);
}

cl_context create_context_from_type(const cl_context_properties* properties, cl_device_type type,
                                    void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*), void* user_data,
                                    cl_int* errcode_ret) {
  NamedPlatform named = platform_in(properties);
  cl_platform_id platform = named.named ? named.platform : platform_or_default(nullptr);
  if (!platform) return refuse<cl_context>(CL_INVALID_PLATFORM, errcode_ret);
  return forward<cl_context>(dispatch_of(platform)->clCreateContextFromType, properties, type, notify, user_data,
                             errcode_ret);
}

cl_int get_gl_context_info_khr(const cl_context_properties* properties, cl_gl_context_info name, size_t size,
                               void* value, size_t* size_ret) {
  cl_platform_id platform = platform_in(properties).platform;
  if (!platform) return CL_INVALID_PLATFORM;
  return forward<cl_int>(dispatch_of(platform)->clGetGLContextInfoKHR, properties, name, size, value, size_ret);
}

cl_int wait_for_events(cl_uint num_events, const cl_event* events) {
  if (num_events == 0 || !events) return CL_INVALID_VALUE;
  if (!events[0]) return CL_INVALID_EVENT;
  return forward<cl_int>(dispatch_of(events[0])->clWaitForEvents, num_events, events);
}

cl_int unload_compiler() { return CL_SUCCESS; }

// The two values the front library adds are this driver's to ignore.
cl_program create_program_with_source(cl_context context, cl_uint count, const char** strings, const size_t* lengths,
                                      cl_uint, std::uintptr_t, cl_int* errcode_ret) {
  if (!context) return refuse<cl_program>(CL_INVALID_CONTEXT, errcode_ret);
  return forward<cl_program>(dispatch_of(context)->clCreateProgramWithSource, context, count, strings, lengths,
                             errcode_ret);
}

cl_int set_perf_hint_mero(cl_context context, cl_uint) { return context ? CL_SUCCESS : CL_INVALID_CONTEXT; }

// Returns once the event's command has been submitted to its device, or has
// run, completed or failed. A flush of its queue submits a queued command.
cl_int event_wait_for_submission_mero(cl_event event) {
  if (!event) return CL_INVALID_EVENT;
  const cl_icd_dispatch* d = dispatch_of(event);
  if (!d->clGetEventInfo) return CL_INVALID_OPERATION;
  cl_command_queue queue = nullptr;
  if (d->clGetEventInfo(event, CL_EVENT_COMMAND_QUEUE, sizeof queue, &queue, nullptr) == CL_SUCCESS && queue &&
      d->clFlush)
    d->clFlush(queue);
  for (;;) {
    cl_int status = CL_QUEUED;
    cl_int error = d->clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
    if (error != CL_SUCCESS) return error;
    if (status <= CL_SUBMITTED) return CL_SUCCESS;
    timespec pause{0, 50 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// The implementation of a driver name: its own one where it has one, else
// the dispatch through its first handle.
template <typename Row, typename Signature>
struct Implementation {
  static constexpr auto function = &Dispatched<Row, Signature>::call;
};
#define KX_HOST_OWN(driver_name, own) \
  template <> \
  struct Implementation<driver_name##_row, std::remove_pointer_t<decltype(KxComputeDriverFunctions::driver_name)>> { \
    static constexpr auto function = &own; \
  };
KX_HOST_OWN(kx_get_platform_ids, get_platform_ids)
KX_HOST_OWN(kx_get_platform_info, get_platform_info)
KX_HOST_OWN(kx_get_device_ids, get_device_ids)
KX_HOST_OWN(kx_create_context, create_context)
KX_HOST_OWN(kx_create_context_from_type, create_context_from_type)
KX_HOST_OWN(kx_get_gl_context_info_khr, get_gl_context_info_khr)
KX_HOST_OWN(kx_wait_for_events, wait_for_events)
KX_HOST_OWN(kx_unload_compiler, unload_compiler)
KX_HOST_OWN(kx_create_program_with_source, create_program_with_source)
KX_HOST_OWN(kx_common_lock_global_mutex, lock_global_mutex)
KX_HOST_OWN(kx_common_unlock_global_mutex, unlock_global_mutex)
KX_HOST_OWN(kx_set_perf_hint_mero, set_perf_hint_mero)
KX_HOST_OWN(kx_event_wait_for_submission_mero, event_wait_for_submission_mero)

}  // namespace

// Each driver name is exported as a second name of its implementation.
[[gnu::used]] static void kx_host_export_aliases() {
#define KX_REQUIRED(slot, driver_name, signature) \
  KX_EXPORT_ALIAS(driver_name, (Implementation<driver_name##_row, kx_sig::signature>::function));
#define KX_OPTIONAL(slot, driver_name, signature, fallback) KX_REQUIRED(slot, driver_name, signature)
#include "kx_driver.def"
}

extern "C" {
KX_EXPORT cl_int mlbQueryMLInterfaceVersions(cl_int*, cl_int*, cl_uint, cl_uint*) { return CL_INVALID_OPERATION; }
KX_EXPORT cl_int mlbGetMLInterface(void*, cl_int, cl_int) { return CL_INVALID_OPERATION; }
KX_EXPORT void mlbReleaseKmgrInstance(void) {}

// The calling thread's depth in the lock pair: 0 outside every driver call.
KX_EXPORT int kx_host_lock_depth(void) { return lock_depth; }
}
