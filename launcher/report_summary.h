// What the launcher prints from the reports: the short summary after a run,
// and the comparison of two report folders.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run_folders.h"

namespace kxprof {

// The folders of the run, each with what it holds, and the top kernels and
// functions over all of them. `one_folder`: every process wrote to the one
// folder of `folders`.
void print_summary(std::FILE* out, const std::vector<RunFolder>& folders, bool one_folder);

// The comparing form; returns its exit status.
int compare_folders(std::FILE* out, const std::string& before, const std::string& after);

}  // namespace kxprof
