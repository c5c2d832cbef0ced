// The profiler's own thread and the signals it answers: the window signal,
// which turns profiling on and off, and the stop signals (SIGINT, SIGTERM,
// SIGHUP) where the program left them at their default action, so that a
// program stopped with Ctrl-C or kill keeps its reports; and, when asked,
// reports rewritten every report_interval seconds.
//
// A handler only raises a request and wakes the thread through a futex word:
// no descriptor (the program may close and reuse any number), no lock, no
// allocation. The thread does what a handler may not (the table switch, log
// lines, reports), with every signal blocked, so that the kernel never picks
// it for a signal meant for the program.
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

// profiler_window.cpp: the window signal.
bool take_window_signal();     // false when none is taken (the reason logged)
void apply_window_requests();  // on the thread: each request turns the shim tier on or off
void give_back_window_signal();

// profiler_signals.cpp: the stop signals.
bool take_stop_signals();  // false when the program left none at the default action
void give_back_stop_signals();
void finish_stop_reports();  // on the thread: lets the handler end the process

// Whether `handler` is installed for `signal` now (a program may have put its
// own in place since).
bool handler_installed(int signal, void (*handler)(int));

}  // namespace m3dtools
#pragma GCC visibility pop
