// How what the threads record reaches the reports and the timeline while the
// program runs. Two threads of the profiler's own:
// - the reader takes each thread's commands and reads their events as they
//   complete (through the driver tier, so under the driver's lock); what it
//   reads, timed or not, goes on to the writer;
// - the writer (the profiler's thread of profiler_service.cpp) takes each
//   thread's host calls and the reader's commands, adds them into the
//   aggregates (profiler_aggregates.h), streams them to the timeline, and
//   writes the reports. It never calls the driver, so a stop signal's
//   reports never wait for a lock the interrupted thread may hold.
// Nothing piles up for the program's clFinish or for the end: what waits is
// what is in flight.
#pragma once

#include <cstdint>

#include "profiler_objects.h"
#include "profiler_state.h"
#include "trace_writer.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Asks the reader, or the writer, to come now (a thread's ring holds a
// quarter of its room): a futex wake, only when that thread sleeps.
void nudge_reader();
void nudge_writer();

// The reader, started with a run that reads device times; never waits on
// the driver's lock to start (the run may start under it).
void start_reader();
// Ends the reader and joins it; then reads what is complete, once more, and
// counts every command still in flight without device times, letting go of
// every event the profiler holds.
void stop_reader();

// In a fork child: the reader stayed in the parent.
void reader_in_fork_child();

// Whether the writer's thread runs (else write_pass is the caller's).
bool writer_running();

// Before the program releases `handle`, a queue, context or device (of
// ObjectType `type`), which may free what the events of the commands on its
// queues depend on: every thread's commands there are read if complete and
// let go of, else counted without device times. Never waits for a command;
// takes the reader's lock (the driver's lock is not held here).
void let_go_of_commands_on(ObjectType type, const void* handle);

// The writer's side of the reader's output: the commands read and not yet
// added in. Taken by write_pass.
bool take_device_records(void (*add)(const DeviceRecord&, void*), void* context);

// At a stop signal, on the writer's thread: every command not read yet (in
// the threads' rings and in-flight lists) goes to `add` as one without
// device times; no event is read or let go of (the process ends). Only
// tries for the reader's lock, for a while: the reader may be inside the
// driver, under a lock the interrupted thread holds.
void count_unread_untimed(void (*add)(const DeviceRecord&, void*), void* context);
// The same into the aggregates and the trace (the writer's side).
void write_unread_as_untimed();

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

}  // namespace m3dtools
#pragma GCC visibility pop
