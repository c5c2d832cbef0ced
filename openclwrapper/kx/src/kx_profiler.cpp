// The GPU profiler: enablement, the tools library's load and release, the
// shim tier and its table switch, and the hooks into discovery and the
// driver tier.
//
// Lock order of the whole library:
//   g_globalMutex -> driver lock -> g_profilerMutex -> the symbol service's lock
// g_globalMutex comes first for the ML pair, whose calls hold it across the
// driver-tier member; everywhere else it is held only across binding-table
// stores, taking nothing else, so the tools library's start-up may also take
// it (through clGetPlatformIDs) under g_profilerMutex. With a driver whose
// lock is real, an ML call and such a start-up on two threads would wait on
// each other; the host driver's lock excludes nothing.
// Initialisation is entered with the driver lock held (from
// mCLDrvAPI_clGetPlatformIDs) and without it (from clGetPlatformIDs), and the
// tools library's start-up calls driver-tier members, which take the driver
// lock. So initialisation and release take the driver lock themselves before
// g_profilerMutex (a second, recursive take where it is already held): with
// one order on every path, no two threads can wait on each other. The table
// switch takes only its own leaf lock, last in the order, and calls nothing
// while holding it.
#include "kx_profiler.h"

#include <cutils/properties.h>
#include <dlfcn.h>
#include <sched.h>
#include <vndksupport/linker.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_driver_symbol_service.h"
#include "kx_internal.h"
#include "kx_name_prefixes.h"

namespace {

constexpr char kToolsFile[] = "libm3dtools_vireon.so";
constexpr char kToolsDirectory[] = "/system/vendor/lib64/egl";
constexpr std::size_t kPathBuffer = 100;
constexpr char kModulePath[] = "openclwrapper/kx/src/kx_profiler";

// The profiler state. Changed only under g_profilerMutex; the count and the
// handle are also read without it (by the discovery hook and the switch).
std::atomic<std::uint32_t> g_toolsRefCount{0};
std::atomic<void*> g_toolsLibHandle{nullptr};
// The shim tier in API slot order, as the tools library exports it; the
// slot of a NO_SHIM row (clDataExtensionMERO) is never looked up. Kept after a
// release.
KxActiveApiSlots g_JumpTableShim;

pthread_mutex_t g_profilerMutex = KX_RECURSIVE_MUTEX_INITIALIZER;
// mclToolsJumpTableSelectTarget calls under way (see the release).
std::atomic<int> g_switchesInFlight{0};

// Whether the release at exit is registered (once per process), and whether
// it has run: an initialisation after it (from a later exit handler) leaves
// the driver tier in place.
bool g_releaseRegistered = false;
bool g_toolsReleased = false;

// True while mclToolsInit runs: an initialisation that the tools library's
// start-up makes on this thread is part of the load and does nothing more.
bool g_toolsLoading = false;

// Takes the driver lock (once the driver is bound; before that no driver
// call can take it) and then g_profilerMutex, and releases both on every path.
class ProfilerLock {
 public:
  ProfilerLock(const char* function, unsigned line)
      : driver_locked_(g_kxInitialized.load(std::memory_order_acquire) != 0) {
    if (driver_locked_) g_JumpTableKX.kx_common_lock_global_mutex(kModulePath, function, line);
    pthread_mutex_lock(&g_profilerMutex);
  }
  ~ProfilerLock() {
    pthread_mutex_unlock(&g_profilerMutex);
    if (driver_locked_) g_JumpTableKX.kx_common_unlock_global_mutex();
  }
  ProfilerLock(const ProfilerLock&) = delete;
  ProfilerLock& operator=(const ProfilerLock&) = delete;

 private:
  bool driver_locked_;
};

bool services_bound() { return g_dvkInitialized.load(std::memory_order_acquire) != 0; }

// "/system/vendor/lib64/egl/libm3dtools_vireon.so", built as the services
// library's string functions build it.
void tools_path(char (&path)[kPathBuffer]) {
  char file[kPathBuffer] = {};
  g_JumpTableDVK.os_strlcpy(file, kToolsFile, kPathBuffer);
  std::memset(path, 0, kPathBuffer);
  std::snprintf(path, kPathBuffer, "%s/%s", kToolsDirectory, file);
}

const char* loader_error() {
  const char* error = dlerror();
  return error ? error : "no error text";
}

#define KX_PROFILER_LOG(function, ...) \
  g_JumpTableDVK.os_alog(kLogProfiler, kLogTag, nullptr, __LINE__, function, __VA_ARGS__)

void fill_shim_table(void* tools) {
#define KX_LOOK_UP_SHIM(name) \
  g_JumpTableShim.name.store(reinterpret_cast<kx_sig::name*>(dlsym(tools, KX_SHIM_NAME(name))), \
                             std::memory_order_release);
#define KX_LOOK_UP_NO_SHIM(name)
#define KX_API(slot, name, result, params, not_ready, driver_tier, version, ...) \
  KX_CAT(KX_LOOK_UP_, KX_SHIM_KIND(__VA_ARGS__))(name)
#include "kx_api.def"
#undef KX_LOOK_UP_SHIM
#undef KX_LOOK_UP_NO_SHIM
}

// A shim the tools library lacks is not called through: the driver tier's
// member of that slot stands in for it.
void switch_to_shim_tier() {
  KxTierApiSlots tier;
#define KX_API(slot, name, ...) \
  { \
    auto* shim = g_JumpTableShim.name.load(std::memory_order_acquire); \
    tier.name = shim ? shim : g_JumpTableDrv.api.name; \
  }
#include "kx_api.def"
  openclwrapper::table_switch(tier);
}

// Initialisation once both gates are open, under ProfilerLock.
void count_or_load() {
  std::uint32_t count = g_toolsRefCount.load(std::memory_order_relaxed);
  if (count != 0) {
    // Saturates: a count that cannot grow any more keeps the library loaded.
    if (count != UINT32_MAX) g_toolsRefCount.store(count + 1, std::memory_order_release);
    return;
  }
  char path[kPathBuffer];
  tools_path(path);
  void* tools = android_load_sphal_library(path, RTLD_NOW);
  if (!tools) {
    KX_PROFILER_LOG("mclToolsDriverInit", "PROFILER: Unable to load mcltools library %s (%s)\n", path, loader_error());
    return;
  }
  using ToolsInit = void (*)(void* (*)(const char*));
  auto tools_init = reinterpret_cast<ToolsInit>(dlsym(tools, "mclToolsInit"));
  if (!tools_init) {
    dlclose(tools);
    KX_PROFILER_LOG("mclToolsDriverInit", "PROFILER: Error Loading mclTools\n");
    return;
  }
  fill_shim_table(tools);
  openclwrapper::open_opencl_library();
  g_toolsLoading = true;
  tools_init(&mclToolsDriver_dlsym);
  g_toolsLoading = false;
  g_toolsRefCount.store(1, std::memory_order_release);
  openclwrapper::switch_to_driver_tier();  // even if the tools library chose its shim tier meanwhile
  // Published last: a thread that finds the handle skips initialisation and
  // calls through the table, which must be whole by then. Until now a switch
  // to the shim tier (from the start-up) finds no handle and does nothing.
  g_toolsLibHandle.store(tools, std::memory_order_release);
}

// The release at exit, registered once: whatever the count, the tools
// library is released once. It stays mapped, and so does this library's own
// handle: other threads may still be inside its shims while the process
// exits, and the last reference to this library may be that handle, whose
// dlclose would unmap the code running it. At exit unmapping buys nothing.
void mclToolsDriverRelease() {
  ProfilerLock lock("mclToolsDriverRelease", __LINE__);
  g_toolsReleased = true;
  if (g_toolsRefCount.exchange(0, std::memory_order_acq_rel) == 0) return;
  void* tools = g_toolsLibHandle.load(std::memory_order_relaxed);
  if (!tools) return;
  // No switch may install the shim tier of a library on its way out: once
  // the handle is null, a new switch finds it so, and one that found it set
  // has finished before the driver tier goes in.
  g_toolsLibHandle.store(nullptr);
  while (g_switchesInFlight.load() != 0) sched_yield();
  openclwrapper::switch_to_driver_tier();
  using ToolsRelease = void (*)(void*);
  if (auto tools_release = reinterpret_cast<ToolsRelease>(dlsym(tools, "mclToolsRelease"))) tools_release(nullptr);
}

}  // namespace

extern "C" {

KX_EXPORT bool isCLProfilingEnabled(void) {
  if (!services_bound()) return false;  // nothing can be loaded or logged yet
  char path[kPathBuffer];
  tools_path(path);
  void* tools = android_load_sphal_library(path, RTLD_NOW);
  if (!tools) {
    KX_PROFILER_LOG("isCLProfilingEnabled", "PROFILER: (cl) Unable to load m3dtools library %s (%s)\n", path,
                    loader_error());
    return false;
  }
  using Getter = int (*)(const char*, int, char*);
  auto getter = reinterpret_cast<Getter>(dlsym(tools, "m3dToolsDrvGetEnvironmentVariable"));
  if (!getter) {
    dlclose(tools);
    return false;
  }
  int opencl = getter("VIREON_PROFILER_ENABLE_OPENCL", 0, nullptr);
  int cl_profiler = getter("debug.cl.profiler", 0, nullptr);
  dlclose(tools);
  // The exact sum: values that cancel out disable, any other pair enables.
  return std::int64_t{opencl} + std::int64_t{cl_profiler} != 0;
}

KX_EXPORT void mclToolsDriverInit(void) {
  if (!services_bound()) return;  // the panel settings come from the services library
  const auto* panel = reinterpret_cast<const unsigned char*>(g_JumpTableDVK.get_panel_settings());
  std::uint32_t word;
  std::memcpy(&word, panel + kx_panel::kProfilerWord, sizeof word);
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("debug.egl.profiler", value, (word & kx_panel::kProfilerMask) ? "1" : "0");
  if (std::atoi(value) == 0) return;
  if (!isCLProfilingEnabled()) return;

  ProfilerLock lock("mclToolsDriverInit", __LINE__);
  if (g_toolsLoading || g_toolsReleased) return;
  count_or_load();
  if (!g_releaseRegistered) {
    g_releaseRegistered = true;
    std::atexit(mclToolsDriverRelease);
  }
}

// Takes only the switch's leaf lock (the tools library may call it from
// anywhere, holding locks of its own); a release waits for the switches in
// flight instead of excluding them.
KX_EXPORT void mclToolsJumpTableSelectTarget(int target) {
  g_switchesInFlight.fetch_add(1);
  if (target != 1) openclwrapper::switch_to_driver_tier();
  else if (g_toolsLibHandle.load()) switch_to_shim_tier();
  g_switchesInFlight.fetch_sub(1);
}

}  // extern "C"

void openclwrapper::profiler_discovery_hook() {
  if (g_toolsLibHandle.load(std::memory_order_acquire)) return;  // slot 0 keeps its tier
  mclToolsDriverInit();
  if (g_toolsRefCount.load(std::memory_order_acquire) == 0) {
    openclwrapper::switch_to_driver_tier();
    return;
  }
  mclToolsJumpTableSelectTarget(isCLProfilingEnabled() ? 1 : 0);
}

void openclwrapper::profiler_driver_hook() { mclToolsDriverInit(); }

pthread_mutex_t& openclwrapper::profiler_mutex() { return g_profilerMutex; }

void openclwrapper::profiler_after_fork_in_child() {
  g_switchesInFlight.store(0);
  g_toolsLoading = false;
}
