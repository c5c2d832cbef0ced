// Runs the profiled program as the launcher's child, passes it the signals
// sent to the launcher, and waits for it.
#pragma once

#include <sys/types.h>

namespace kxprof {

struct ProgramEnd {
  int status = 0;    // as a shell reports it: the exit status, 128 + n for a signal n, 127 or 126 when not run
  int signal = 0;    // the signal that ended it, 0 when it exited
  bool ran = false;  // it was started (its exec succeeded)
};

// Starts argv[0] (searched on PATH) with argv, the signal dispositions and
// mask the launcher was given: its pid, once the exec succeeded; or -1, with
// a message printed and `end` set (127 when it cannot be found, 126 when
// it cannot be run). From here on the launcher takes the signals it passes
// on (see wait_for_program).
pid_t start_program(char** argv, ProgramEnd* end);

// Waits for the program to end. Meanwhile each signal another process
// sends to the launcher (its si_code SI_USER, SI_QUEUE or SI_TKILL, from
// neither the launcher nor the program) is passed on to the program, with
// its sigqueue value; one the kernel sends (SI_KERNEL: the terminal's
// signals to the foreground process group, which reach the program
// directly, and the launcher's own SIGPIPE) is not, so that one Ctrl-C
// stays one. When the program stops, the launcher stops by the same signal
// (as a stopped job would, for the shell to see), and when continued, it
// continues the program unless that was continued with it.
ProgramEnd wait_for_program(pid_t program, const char* name);

// Ends the launcher as the program ended: by the same signal, where a signal
// ended it (so that a shell or a parent that waits on the launcher sees what
// it would see without it: a script running it in a loop stops on Ctrl-C),
// else with its status. The launcher leaves no core file of its own.
[[noreturn]] void end_as_program(const ProgramEnd& end);

}  // namespace kxprof
