// summary.json: one process's run in a form other programs read (the
// launcher's end-of-run summary and index among them): its totals, what
// limits dropped, the files written and the tables of the text reports,
// with times in microseconds. Written through an OutputFile that
// write_reports (profiler_reports.h) opened and commits.
#pragma once

#include <string>
#include <vector>

#include "profiler_report_data.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

class OutputFile;

// `ended`: "release", "signal SIGTERM" (a stop signal's writing) or
// "running" (a periodic rewrite); `files`: the other files this writing
// left in the folder.
void write_summary_json(OutputFile& out, const ReportData& data, const char* ended,
                        const std::vector<std::string>& files);

}  // namespace m3dtools
#pragma GCC visibility pop
