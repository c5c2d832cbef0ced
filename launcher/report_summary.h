// What the launcher prints from the reports: the short summary after a run,
// and the comparison of two report folders.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kxprof {

// The folders of the run and the top kernels and functions over all of them.
void print_summary(std::FILE* out, const std::vector<std::string>& folders);

// The comparing form; returns its exit status.
int compare_folders(std::FILE* out, const std::string& before, const std::string& after);

}  // namespace kxprof
