// Signals by name, as kill(1) takes them and as messages show them.
#pragma once

#include <string>

namespace kxprof {

// The signal `text` names: a number ("12"), a name with or without "SIG" in
// either case ("USR2", "sigusr2"), or a real-time signal counted from either
// end as the C library numbers them at run time ("RTMIN", "RTMIN+1",
// "SIGRTMAX-2"). 0 when it names none.
int signal_by_name(const std::string& text);

// "USR2", "RTMIN+1", or the number where the signal has no name.
std::string signal_name(int signal);

// A window signal the profiler can take: SIGUSR1, SIGUSR2 or a real-time one.
bool is_window_signal(int signal);

}  // namespace kxprof
