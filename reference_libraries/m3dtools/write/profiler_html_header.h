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

// Whether every failed call was counted: the error lines' shims and the
// full shim count them; with both off a call's result is never looked at.
bool failures_counted();

}  // namespace m3dtools
#pragma GCC visibility pop
