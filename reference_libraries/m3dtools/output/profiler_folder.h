// Where the reports go: the run's folder, chosen and made the safe way at
// the first writing of a run (profiler_folder.cpp), and the files of it
// that the profiler writes as it goes. The profiler runs inside someone
// else's program: it writes only into a folder it chose for this run and
// never opens a name that could block (a FIFO) or lead elsewhere (a link).
#pragma once

#include <cstddef>

#include "profiler_write.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The start of a run: the next write chooses the folder anew (a second run
// in the same process gets a folder of its own, unless the user named one).
void start_output();

// The run's folder, opened (O_PATH) for one writing of the reports: chosen
// and made on the first call of a run (profiler_folder.cpp), reopened and
// checked to be the same folder on later ones. -1 when there is none (the
// reason is logged); `*path` is its full name.
int open_run_folder(const char** path);

// A file of the run's folder that the profiler writes as it goes (the
// call log), made or emptied, opened for appending (and reading): never
// through a link, a regular file only. -1 when it cannot be (logged).
int open_appending(const char* name);

}  // namespace m3dtools
#pragma GCC visibility pop
