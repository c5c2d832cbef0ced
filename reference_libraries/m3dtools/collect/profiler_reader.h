// The reader: a thread of the profiler's own that takes each thread's
// commands and reads their events as they complete (through the driver
// tier, so under the driver's lock); what it reads, timed or not, goes on
// to the writer (profiler_write_pass.h). What waits is what is in flight,
// never the run's length.
#pragma once

#include "profiler_objects.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The reader, started with a run that reads device times; never waits on
// the driver's lock to start (the run may start under it).
void start_reader();
// Ends the reader and joins it; then reads what is complete, once more, and
// counts every command still in flight without device times, letting go of
// every event the profiler holds.
void stop_reader();

// In a fork child: the reader stayed in the parent.
void reader_in_fork_child();


// At a stop signal, first: the reader asked for one more pass, which reads
// the commands complete by now, waited for at most `wait_ns` (it may be
// inside the driver, under a lock the interrupted thread holds); false when
// it did not come.
bool reader_last_pass(std::int64_t wait_ns);

// At a stop signal, on the writer's thread: every command not read yet (in
// the threads' rings and in-flight lists) goes to `add` as one without
// device times; no event is read or let go of (the process ends). Only
// tries for the reader's lock, for a while: the reader may be inside the
// driver, under a lock the interrupted thread holds.
void count_unread_untimed(void (*add)(const DeviceRecord&, void*), void* context);


}  // namespace m3dtools
#pragma GCC visibility pop
