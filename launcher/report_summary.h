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

// The comparing form: the runs in `before` and `after` from their
// summary.json, at most `rows` rows of each table (0: all), and with a
// `page` the same as HTML there. Returns its exit status: 1, with a line,
// when a run cannot be read or the page cannot be written.
int compare_folders(std::FILE* out, const std::string& before, const std::string& after, std::size_t rows,
                    const std::string& page);

}  // namespace kxprof
