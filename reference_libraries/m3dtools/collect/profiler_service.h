// The profiler's own thread, the writer: it takes what the threads and the
// reader hand on into the aggregates and the trace as the run goes
// (profiler_write_pass.h), and does what a signal handler may not (the
// window's table switch, log lines, the reports of a stop signal, the
// periodic reports), with every signal blocked, so that the kernel never
// picks it for a signal meant for the program.
#pragma once

#include <atomic>
#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// At the start of a run, after the settings: takes the signals the controls
// and the program's own actions allow (each refusal logged once) and starts
// the thread when something needs it.
void start_profiler_thread();
// At the final report, before it: gives back every signal that is still the
// profiler's, and ends the thread.
void stop_profiler_thread();
// In a fork child: the signals given back at once (the thread stayed in the
// parent).
void profiler_thread_in_fork_child();

// Wakes the thread; async-signal-safe.
void wake_profiler_thread();
// Waits for the thread to end its stop reports, at most until `deadline_ns`
// (CLOCK_MONOTONIC); async-signal-safe.
void wait_for_stop_reports(std::int64_t deadline_ns);

// The stop signal being answered (0: none): from then on the reports read
// only what the threads recorded, take no lock that a thread it interrupted
// may hold, and read no more events.
extern std::atomic<int> g_stop_signal;

// Whether the thread runs (else write_pass is the caller's).
bool writer_running();
// profiler_signals.cpp lets the handler end the process once the thread
// has written the stop reports.
void finish_stop_reports();

}  // namespace m3dtools
#pragma GCC visibility pop
