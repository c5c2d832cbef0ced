// The environment a profiled program runs in.
#pragma once

#include <string>

#include "launch_options.h"
#include "launcher_layout.h"

namespace kxprof {

// Sets this process's environment for the program: the tree's library first
// on LD_LIBRARY_PATH, its vendor root, the profiler's settings ahead of any
// the user's list holds, and driver-call tracing when asked. `output_dir` is
// the absolute output folder. False, with a message, when a setting cannot
// be expressed.
bool prepare_environment(const Layout& layout, const Options& options, const std::string& output_dir);

}  // namespace kxprof
