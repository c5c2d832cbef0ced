// What the launcher says at the end of a run: the summary of the folders
// its processes wrote to, and what is known where they wrote none or may
// have lost some.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "program_run.h"
#include "run_folders.h"

namespace kxprof {

struct RunOutcome {
  std::string program;                    // its name as given
  std::vector<std::string> command_line;  // it and its arguments
  pid_t pid = 0;                          // the launcher's child, 0 when not started
  std::string run_token;                  // the run's mark on its processes' folders and summaries
  ProgramEnd end;
  std::string folder;           // the output folder's real path
  bool one_folder = false;      // --output-dir: every process wrote to `folder` itself
  std::string report_interval;  // the control's value as chosen, "" for the default
};

void print_outcome(std::FILE* out, const RunOutcome& run, const std::vector<RunFolder>& folders);

}  // namespace kxprof
