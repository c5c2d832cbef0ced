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

// The comparing form: the runs in `before` and `after` from their
// summary.json, at most `rows` rows of each table (0: all), and with a
// `page` the same as HTML there. Returns its exit status: 1, with a line,
// when a run cannot be read or the page cannot be written.
int compare_folders(std::FILE* out, const std::string& before, const std::string& after, std::size_t rows,
                    const std::string& page);

}  // namespace kxprof
