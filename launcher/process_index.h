// index.html in the output folder of a run of many processes: a row per
// process (its command line, how it ended, its totals, a link to its
// report.html) and the totals over all, for a run whose program starts
// other profiled processes (a test suite may start hundreds).
#pragma once

#include <string>
#include <vector>

#include "run_outcome.h"
#include "run_processes.h"

namespace kxprof {

// The page's text.
std::string process_index_page(const RunOutcome& run, const std::vector<RunProcess>& processes,
                               const RunTotals& totals);

// Writes `page` as <folder>/index.html, whole: into a new file beside it
// (O_EXCL, O_NOFOLLOW), renamed over the name, so that a reader never sees
// part of it and no link at either name is followed. False, with `error`
// saying why, when it cannot.
bool write_index_file(const std::string& folder, const std::string& page, std::string* error);

}  // namespace kxprof
