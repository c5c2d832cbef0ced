// What the profiler writes at the end: the reports (host timing, device
// timing, leaks) to the log and to files in the output folder, and the
// timeline. Runs once, after every thread's commands have been read.
#pragma once

#include <cstdio>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Opens `name` in `folder` for writing (a new regular file, never through a
// symbolic link); null on failure, which is logged.
std::FILE* open_output(const char* folder, const char* name);

void write_host_report(const char* folder);
void write_device_report(const char* folder);
void write_leak_report(const char* folder);
void write_timeline(const char* folder, unsigned long long end_ticks);

}  // namespace m3dtools
#pragma GCC visibility pop
