// The stop signals (SIGINT, SIGTERM, SIGHUP) where the program left them at
// their default action, so that a program stopped with Ctrl-C or kill keeps
// its reports. A handler only raises a request and wakes the profiler's
// thread through a futex word: no descriptor (the program may close and
// reuse any number), no lock, no allocation.
#pragma once

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

bool take_stop_signals();  // false when the program left none at the default action
void give_back_stop_signals();

// Whether `handler` is installed for `signal` now (a program may have put its
// own in place since).
bool handler_installed(int signal, void (*handler)(int));

}  // namespace m3dtools
#pragma GCC visibility pop
