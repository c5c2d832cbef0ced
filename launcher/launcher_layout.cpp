/*
 * Works out the library folder and the vendor root from the launcher's own path, so that a tree
 * can be moved as a whole. The two relative paths are fixed at compile time, and the build stops
 * when one is not given.
 */
#include "launcher_layout.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifndef KXPROF_LIBRARY_DIR
#error "KXPROF_LIBRARY_DIR names the folder of libOpenCL.so.1, relative to the launcher's folder"
#endif
#ifndef KXPROF_VENDOR_ROOT
#error "KXPROF_VENDOR_ROOT names the vendor root, relative to the launcher's folder"
#endif

namespace kxprof {

namespace {

// The canonical path of `path` (which must exist), or "".
std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

bool find_layout(Layout* layout) {
  char self[PATH_MAX];
  // readlink writes no terminator; the byte held back is for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "kxprof: cannot find its own file in /proc/self/exe\n");
    return false;
  }
  self[n] = '\0';
  // Cuts the file name off: /opt/bin/kxprof gives /opt/bin.
  std::string folder(self, std::strrchr(self, '/') - self);
  layout->library_dir = canonical(folder + "/" KXPROF_LIBRARY_DIR);
  layout->vendor_root = canonical(folder + "/" KXPROF_VENDOR_ROOT);
  // The empty test comes first: without it, access would look for /libOpenCL.so.1 in the root
  // folder.
  if (layout->library_dir.empty() || access((layout->library_dir + "/libOpenCL.so.1").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "kxprof: no libOpenCL.so.1 in %s/%s\n", folder.c_str(), KXPROF_LIBRARY_DIR);
    return false;
  }
  if (layout->vendor_root.empty() ||
      access((layout->vendor_root + "/lib64/egl/libm3dtools_vireon.so").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "kxprof: no profiler in the vendor root %s/%s\n", folder.c_str(), KXPROF_VENDOR_ROOT);
    return false;
  }
  return true;
}

}  // namespace kxprof
