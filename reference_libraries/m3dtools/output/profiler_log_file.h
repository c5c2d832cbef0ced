// The log_file control: the log's lines, the profiler's and the stack's,
// into log.txt in the run's folder instead of standard error, so that a
// program's own error output is its own (kxprof --quiet).
#pragma once

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Makes log.txt in the run's folder (made now if it is not yet; where the
// name is taken, in a folder the user named, log-<pid>.txt) and hands
// it to the services library's log, which has held the lines written so
// far and writes them there first; without that library, the profiler's
// own lines go there from now on. Where the file cannot be made the log
// stays where it was (said in the log), and the held lines go there. Once
// per process: a later run's lines go on into the first run's log.txt.
void start_log_file();

}  // namespace m3dtools
#pragma GCC visibility pop
