// clGetPlatformIDs: the one entry point that binds the two vendor libraries
// before it forwards. g_globalMutex guards the binding tables and flags; it is
// held only across the flag tests, look-ups and stores, never while a library
// is opened, a message is logged or the call is forwarded.
#include <vndksupport/linker.h>

#include "kx_profiler.h"
#include "kx_symbol_binding.h"

pthread_mutex_t g_globalMutex = KX_RECURSIVE_MUTEX_INITIALIZER;

namespace {

using kx_binding::bind;
using kx_binding::GlobalMutexLock;

bool bind_services(void* library) {
  GlobalMutexLock lock;
  if (g_dvkInitialized.load(std::memory_order_relaxed)) return true;
  if (!bind(library, "os_strncmp", g_JumpTableDVK.os_strncmp) ||
      !bind(library, "get_panel_settings", g_JumpTableDVK.get_panel_settings) ||
      !bind(library, "os_strlcpy", g_JumpTableDVK.os_strlcpy) || !bind(library, "os_alog", g_JumpTableDVK.os_alog))
    return false;
  g_dvkInitialized.store(1, std::memory_order_release);
  return true;
}

// A fallback stub of another signature (the 13-parameter recording stub in
// the 17-parameter slot): stubs read no argument, so a call with more
// arguments than the stub declares is sound on both ABIs.
template <typename Slot, typename Stub>
Slot* as_fallback(Stub* stub) {
  return reinterpret_cast<Slot*>(reinterpret_cast<void (*)()>(stub));
}

// Fills g_JumpTableKX in slot order; an optional name that is missing gets
// its fallback stub, a required one ends the binding.
bool bind_driver_table(void* library) {
#define KX_REQUIRED(slot, driver_name, signature) \
  if (!bind(library, #driver_name, g_JumpTableKX.driver_name)) return false;
#define KX_OPTIONAL(slot, driver_name, signature, fallback) \
  if (!bind(library, #driver_name, g_JumpTableKX.driver_name)) \
    g_JumpTableKX.driver_name = as_fallback<kx_sig::signature>(&mCLDefaultAPI_##fallback);
#include "kx_driver.def"
  return true;
}

bool bind_driver(void* library) {
  GlobalMutexLock lock;
  if (g_kxInitialized.load(std::memory_order_relaxed)) return true;
  if (!bind_driver_table(library)) return false;
  // Publishes the complete table to the driver tier's unlocked readers.
  g_kxInitialized.store(1, std::memory_order_release);
  return true;
}

// A fatal binding message: the message itself is the format.
#define KX_LOG_FATAL(message) g_JumpTableDVK.os_alog(kLogFatal, kLogTag, nullptr, __LINE__, "clGetPlatformIDs", message)

}  // namespace

extern "C" KX_EXPORT cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  // Handles are not kept: every call opens both libraries again, which only
  // takes one more reference in the dynamic linker.
  void* services = android_load_sphal_library("libdvk.so", RTLD_NOW);
  if (!services) return CL_INVALID_VALUE;  // nothing can be logged without it
  if (!bind_services(services)) return CL_INVALID_VALUE;

  void* driver = android_load_sphal_library("libKX.so", RTLD_NOW);
  if (!driver) {
    KX_LOG_FATAL("Fatal: Failed to open libKX from libOpenCL\n");
    return CL_INVALID_VALUE;
  }
  if (!bind_driver(driver)) {  // the mutex is released before the message
    KX_LOG_FATAL("Fatal: Failed to load the KX jumptable\n");
    return CL_INVALID_VALUE;
  }

  openclwrapper::profiler_discovery_hook();
  return g_JumpTableActive.clGetPlatformIDs.load(std::memory_order_acquire)(num_entries, platforms, num_platforms);
}
