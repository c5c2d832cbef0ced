// The ML pair: bound into g_JumpTableMLB on the first ML call after driver
// binding, and called through g_JumpTableActiveML with g_globalMutex held.
// Lock order: g_globalMutex, then the driver lock (taken inside the
// driver-tier ML members); nothing takes them the other way round.
#include <vndksupport/linker.h>

#include "kx_symbol_binding.h"

namespace {

using kx_binding::bind;
using kx_binding::GlobalMutexLock;

// 0 once the ML binding is in place, else the error the ML call returns.
cl_int InitializeMlbJumpTable() {
  {
    GlobalMutexLock lock;
    if (!g_kxInitialized.load(std::memory_order_relaxed)) return CL_OUT_OF_HOST_MEMORY;
  }
  void* driver = android_load_sphal_library("libKX.so", RTLD_NOW);  // never closed
  if (!driver) return CL_OUT_OF_HOST_MEMORY;

  GlobalMutexLock lock;
  if (g_mlbInitialized.load(std::memory_order_relaxed)) return CL_SUCCESS;
    // The driver functions of the two rows, in row order, then the release,
    // which no API function stands for.
#define KX_ML(slot, name, result, params, not_ready, mlb_slot) \
  if (!bind(driver, #mlb_slot, g_JumpTableMLB.mlb_slot)) return CL_INVALID_VALUE;
#include "kx_api.def"
  if (!bind(driver, "mlbReleaseKmgrInstance", g_JumpTableMLB.mlbReleaseKmgrInstance)) return CL_INVALID_VALUE;
  g_JumpTableActiveML = g_JumpTableDrv.ml;
  g_mlbInitialized.store(1, std::memory_order_release);
  return CL_SUCCESS;
}

}  // namespace

extern "C" {

// Each binds the pair first, then calls through the active ML table under
// g_globalMutex.
#define KX_ML(slot, name, result, params, not_ready, mlb_slot) \
  KX_EXPORT result name(KX_PARAMS(params)) { \
    if (cl_int status = InitializeMlbJumpTable()) return status; \
    GlobalMutexLock lock; \
    return g_JumpTableActiveML.name(KX_ARGS(params)); \
  }
#include "kx_api.def"

}  // extern "C"
