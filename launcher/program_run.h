// Runs the profiled program as the launcher's child and waits for it.
#pragma once

namespace kxprof {

// Runs argv[0] (searched on PATH) with argv and returns its status as a shell
// reports it: its exit status, 128 + n for a signal n, 127 when it cannot be
// found and 126 when it cannot be run. Interrupts from the terminal reach the
// program (they go to its whole process group) while the launcher waits on;
// a SIGTERM or SIGHUP sent to the launcher is passed on to the program.
int run_program(char** argv);

// Ends the launcher as the program ended: by the same signal, where a signal
// ended it (so that a shell or a parent that waits on the launcher sees what
// it would see without it: a script running it in a loop stops on Ctrl-C),
// else with status. The launcher leaves no core file of its own.
[[noreturn]] void end_as_program(int status);

}  // namespace kxprof
