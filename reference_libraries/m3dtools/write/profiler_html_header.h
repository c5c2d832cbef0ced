// The HTML report's head: what a developer asks of a run first (its
// command line, how long it ran, in the API and on the device, what was
// timed, what failed, what was left alive) and, beside it, what the limits
// dropped, so that whether the figures below are whole is the first thing
// read; then the controls in force.
#pragma once

#include <string>

#include "profiler_report_data.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

void html_header(std::string& out, const ReportData& data);

}  // namespace m3dtools
#pragma GCC visibility pop
