// The writer's pass: what the threads hand on (host calls) and what the
// reader read (commands) goes into the aggregates (profiler_aggregates.h)
// and the streamed trace, as the run goes. On the profiler's thread
// (profiler_service.h), which never calls the driver, so a stop signal's
// reports never wait for a lock the interrupted thread may hold.
#pragma once

#include "profiler_state.h"
#include "trace_writer.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// One pass of the writer: every host call and command waiting is added into
// the aggregates and the timeline. On the profiler's thread while it runs,
// else (at the end, or without that thread) on the releasing one.
void write_pass(bool final = false);
// The timeline's start and end (its file, its tracks); flushes now and then.
void start_timeline();
void flush_timeline(bool now);
void finish_timeline();
// What the trace wrote so far (null before a run's timeline starts).
const TraceWriter::Stats* timeline_stats();

// One command into the aggregates and the trace, as the pass adds each
// (the profiler's thread gives it, at a stop signal, those the reader has
// not read, as commands without device times).
void write_command(const DeviceRecord& d, void*);

}  // namespace m3dtools
#pragma GCC visibility pop
