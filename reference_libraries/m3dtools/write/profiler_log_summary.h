// What the log gets at the end of a run: a few lines that say what the run
// did and where its reports are, the whole tables staying in the files
// (the log_tables control sends them to the log too).
#pragma once

#include "profiler_report_data.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The totals, the five kernels with the most device time and the five
// functions with the most host time, and what was counted and not kept
// (write_reports' last line then names the folder in full and its files).
void log_summary(const ReportData& data);

}  // namespace m3dtools
#pragma GCC visibility pop
