// mclToolsDriver_dlsym: how the tools library reaches the driver tier.
#include "kx_driver_symbol_service.h"

#include <dlfcn.h>
#include <limits.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kx_internal.h"
#include "kx_name_prefixes.h"

namespace {

// The content of g_JumpTableDrv under its own names, and the table switch:
// the names, and in the same order their addresses.
constexpr std::string_view kNames[] = {
#define KX_API(slot, name, ...) KX_DRIVER_TIER_NAME(name),
#define KX_ML(slot, name, ...) KX_DRIVER_TIER_NAME(name),
#include "kx_api.def"
    "mclToolsJumpTableSelectTarget",
};
void* const kAddresses[] = {
#define KX_API(slot, name, ...) reinterpret_cast<void*>(&mCLDrvAPI_##name),
#define KX_ML(slot, name, ...) reinterpret_cast<void*>(&mCLDrvAPI_##name),
#include "kx_api.def"
    reinterpret_cast<void*>(&mclToolsJumpTableSelectTarget),
};
constexpr std::size_t kAnswerCount = sizeof kNames / sizeof kNames[0];
static_assert(sizeof kAddresses / sizeof kAddresses[0] == kAnswerCount, "an address for every name");

// The answers' indexes sorted by name when the library is built: the tools
// library asks for every member as it starts, and a search in order
// compared each name with half the table (some 12,000 comparisons a start).
// A name given twice answers from its first row, as the search in order did.
constexpr std::array<std::uint16_t, kAnswerCount> kByName = [] {
  std::array<std::uint16_t, kAnswerCount> order{};
  for (std::size_t i = 0; i < kAnswerCount; ++i) order[i] = std::uint16_t(i);
  std::sort(order.begin(), order.end(),
            [](std::uint16_t a, std::uint16_t b) { return kNames[a] != kNames[b] ? kNames[a] < kNames[b] : a < b; });
  return order;
}();

// g_openclLibHandle: written while the profiler loads and releases, read by
// the fallback from any thread. The fallback holds the read side across its
// dlsym, so a new load cannot close the old handle under it. A leaf lock: nothing
// else is taken while it is held.
pthread_rwlock_t opencl_library_lock = PTHREAD_RWLOCK_INITIALIZER;
void* g_openclLibHandle = nullptr;

// "libOpenCL.so" as the process uses it: the development link beside this
// library. A search by name would find whatever OpenCL library the system
// has installed first; a library there that is not this one is not opened.
void* open_this_library() {
  Dl_info self;
  if (!dladdr(reinterpret_cast<void*>(&mclToolsDriverInit), &self) || !self.dli_fname) return nullptr;
  const char* slash = std::strrchr(self.dli_fname, '/');
  int dir_length = slash ? int(slash - self.dli_fname) : 1;
  const char* dir = slash ? self.dli_fname : ".";
  char path[PATH_MAX];
  int n = std::snprintf(path, sizeof path, "%.*s/libOpenCL.so", dir_length, dir);
  if (n < 0 || std::size_t(n) >= sizeof path) return nullptr;
  void* library = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (library && dlsym(library, "mclToolsDriverInit") != reinterpret_cast<void*>(&mclToolsDriverInit)) {
    dlclose(library);
    return nullptr;
  }
  return library;
}

}  // namespace

void* mclToolsDriver_dlsym(const char* name) {
  const std::string_view wanted(name);
  const auto* found = std::lower_bound(kByName.begin(), kByName.end(), wanted,
                                       [](std::uint16_t i, std::string_view w) { return kNames[i] < w; });
  if (found != kByName.end() && kNames[*found] == wanted) return kAddresses[*found];
  pthread_rwlock_rdlock(&opencl_library_lock);
  void* address = dlsym(g_openclLibHandle, name);  // a null handle is the global scope
  pthread_rwlock_unlock(&opencl_library_lock);
  return address;
}

void openclwrapper::open_opencl_library() {
  void* library = open_this_library();
  pthread_rwlock_wrlock(&opencl_library_lock);
  void* previous = g_openclLibHandle;
  g_openclLibHandle = library;
  pthread_rwlock_unlock(&opencl_library_lock);
  if (previous) dlclose(previous);
}

pthread_rwlock_t& openclwrapper::symbol_service_lock() { return opencl_library_lock; }
