// android_load_sphal_library: vendor libraries come from the vendor root and
// from nowhere else, so a name can never reach outside it.
#include <dlfcn.h>
#include <limits.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "input_parsers.h"
#include "vndksupport/linker.h"
#include "vendor_root.h"

namespace {

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// True when some '/'-separated component of `path` is "..".
bool has_parent_component(const char* path) {
  for (const char* c = path; *c;) {
    const char* end = std::strchr(c, '/');
    std::size_t len = end ? std::size_t(end - c) : std::strlen(c);
    if (len == 2 && c[0] == '.' && c[1] == '.') return true;
    if (!end) break;
    c = end + 1;
  }
  return false;
}

// The part of `name` below the vendor root, with its directory, or null.
// `subdir` receives "lib64/" for a bare file name.
const char* path_below_root(const char* name, const char** subdir) {
  *subdir = "";
  if (!std::strchr(name, '/')) {
    *subdir = "lib64/";
    return name;
  }
  for (const char* prefix : {"/system/vendor/", "/vendor/"})
    if (starts_with(name, prefix)) return name + std::strlen(prefix);
  return nullptr;  // relative paths with a '/' and other absolute paths
}

}  // namespace

bool kx_platform::vendor_library_path(const char* name, const char* root, char* path, std::size_t size) {
  if (!name || !*name || has_parent_component(name)) return false;
  const char* subdir;
  const char* rest = path_below_root(name, &subdir);
  if (!rest || !*rest) return false;
  int n = std::snprintf(path, size, "%s/%s%s", root, subdir, rest);
  return n >= 0 && std::size_t(n) < size;
}

extern "C" void* android_load_sphal_library(const char* name, int flags) {
  char path[PATH_MAX];
  if (!kx_platform::vendor_library_path(name, kx_platform::vendor_root(), path, sizeof path)) return nullptr;
  return dlopen(path, flags);
}
