// The environment a profiled program runs in.
#pragma once

#include <string>

#include "launch_options.h"
#include "launcher_layout.h"

namespace kxprof {

struct Destination {
  std::string folder;       // the output folder's name as the profiler's setting takes it
  bool one_folder = false;  // every process writes to `folder` itself (output_dir), not a folder in it
  std::string run_token;    // the mark of this run's processes' folders
  std::string trace_file;   // the absolute trace file, "" for none
};

// Sets this process's environment for the program: the tree's library first
// on LD_LIBRARY_PATH, its vendor root, the profiler's settings ahead of the
// user's list less the user's entries for the keys it sets (with a warning
// for a key the user's list gives twice, of which only the first counts),
// and driver-call tracing when asked.
void prepare_environment(const Layout& layout, const Options& options, const Destination& destination);

// Starts the trace file empty, so that its header comes first: a regular
// file or a new one, never through a link, and never waiting (a FIFO
// without a reader). False, with a message printed, when refused.
bool start_trace_file(const std::string& path);

}  // namespace kxprof
