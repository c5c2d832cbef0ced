// Where the launcher finds the stack, relative to its own file: the folder
// of libOpenCL.so.1 and the vendor root. Each tree (build, installed,
// package) links its own launcher_layout.cpp with its two relative paths.
#pragma once

#include <string>

namespace kxprof {

struct Layout {
  std::string library_dir;  // holds libOpenCL.so.1
  std::string vendor_root;  // holds lib64/libdvk.so, lib64/libKX.so, lib64/egl/
};

// The layout beside this executable (read from /proc/self/exe); false, with
// a message printed, when the executable or the library is not where the
// tree puts them.
bool find_layout(Layout* layout);

}  // namespace kxprof
