// The window signal, which turns profiling on and off in turn: its handler
// counts a request and wakes the profiler's thread, which makes the switch.
#pragma once

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

bool take_window_signal();     // false when none is taken (the reason logged)
void apply_window_requests();  // on the thread: each request turns the shim tier on or off
void give_back_window_signal();

}  // namespace m3dtools
#pragma GCC visibility pop
