// What the launcher prints from the reports: the short summary after a run,
// and the comparison of two report folders.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run_folders.h"
#include "run_outcome.h"

namespace kxprof {

// The run's summary from its processes' summary.json files: the program's
// command line and how it ended, the totals (over every process), what was
// dropped, then the folders (with many processes, index.html in the output
// folder lists them all and the summary the busiest few), and the top
// kernels and functions over all of them.
void print_summary(std::FILE* out, const RunOutcome& run, const std::vector<RunFolder>& folders);

// The comparing form; returns its exit status.
int compare_folders(std::FILE* out, const std::string& before, const std::string& after);

}  // namespace kxprof
