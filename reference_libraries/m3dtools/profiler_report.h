// What the profiler writes at the end: the reports (host timing, device
// timing, leaks) to the log and to files in the output folder, and the
// timeline. Runs once, after every thread's commands have been read.
#pragma once

#include <cstdio>

#include "profiler_report_data.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Opens `name` in `folder` for writing (a new regular file, never through a
// symbolic link); null on failure, which is logged.
std::FILE* open_output(const char* folder, const char* name);

void write_host_report(const char* folder, const ReportData& data);
void write_device_report(const char* folder, const ReportData& data);
void write_leak_report(const char* folder, const ReportData& data);
void write_timeline(const char* folder, const ReportData& data);

}  // namespace m3dtools
#pragma GCC visibility pop
