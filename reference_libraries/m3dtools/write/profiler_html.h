// The HTML report ("report.html"): one self-contained page of the run's
// figures with charts, from the same gathered data as the text reports. It
// loads nothing (its own policy forbids every fetch) and needs no script.
#pragma once

#include <string>

#include "profiler_text_reports.h"
#include "profiler_report_data.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The page as text.
std::string html_report(const ReportData& data);
void write_html_report(OutputFile& out, const ReportContext& context);

}  // namespace m3dtools
#pragma GCC visibility pop
