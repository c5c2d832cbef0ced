// The reports' contents: the text reports (host timing, device timing,
// leaks), each written to its file and, at the end of a run with
// log_tables, line by line to the log. Each writes into an OutputFile that
// write_reports (profiler_reports.h) opened and commits.
#pragma once

#include "profiler_report_data.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

class OutputFile;

// What one writing of the reports shows, and whether it is the run's final one.
struct ReportContext {
  const ReportData& data;
  bool to_log;  // the run's final reports with log_tables: the tables go to the log too
};

void write_host_report(OutputFile& out, const ReportContext& context);
void write_device_report(OutputFile& out, const ReportContext& context);
void write_leak_report(OutputFile& out, const ReportContext& context);

}  // namespace m3dtools
#pragma GCC visibility pop
