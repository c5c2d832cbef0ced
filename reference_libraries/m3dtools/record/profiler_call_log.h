// The call log: calls.txt in the run's folder, one line per call with its
// arguments decoded. A thread's lines go into a buffer of its own, in whole
// lines, without a lock or an allocation after its first line; the buffer
// goes to the file in one write when it is full, when the thread ends, at
// every writing of the reports (periodic, on a stop signal, at the end), or
// after each line with call_log_flush. The file is opened with O_APPEND, so
// one write is never split by another thread's: lines never interleave.
// A block that does not all fit (the file size limit as it is at that
// write, a full file system) is written as far as its last whole line that
// fits, and each line not written is counted: the file always ends at the
// end of a line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The start of a run: calls.txt is opened (made, or emptied) in the run's
// folder when the call_log control asks for it.
void start_call_log();

// Appends one whole line (ending in '\n', at most kCallLineMax bytes) to
// this thread's buffer; a line that finds no room is counted as dropped.
inline constexpr std::size_t kCallLineMax = 1024;
void call_log_line(const char* line, std::size_t size);

// Writes every thread's buffered lines out (a buffer being written by its
// own thread at that moment is left to it).
void flush_call_logs();

// One call as its line shows it: the function, its arguments (each as a
// word: an integer or a pointer's address, shown by the function's formats),
// a launch's kernel and work sizes, the result and a returned handle, the
// thread, when it started and how long it took. Strings and work sizes are
// read only where the call succeeded.
struct CallLine {
  int slot;
  cl_int result;
  bool has_value;  // the function returns a handle or pointer
  std::uintptr_t value;
  std::uint64_t t0, t1;  // ticks
  int args;
  const std::uint64_t* words;
  const char* kernel;  // a launch's or a kernel call's kernel, or null
  unsigned dims;       // a successful launch's
  const std::size_t *global, *local, *offset;
  pid_t tid;
};
// The line, to this thread's buffer (call_log) and to the log
// (call_log_to_log).
void log_call(const CallLine& call);

// Whether this run's calls.txt is open.
bool call_log_open();

// Lines counted and not written (no room, the file size limit, a failed or
// short write), each line once.
std::uint64_t call_log_lines_dropped();

// A span of ticks as nanoseconds while the run goes on, at the rate this
// thread last measured (measured again each time the run's length has
// doubled since), so that the call log's durations agree with the reports'.
std::uint64_t call_log_ns(std::uint64_t span_ticks);

}  // namespace m3dtools
#pragma GCC visibility pop
