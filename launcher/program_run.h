// Runs the profiled program as the launcher's child and waits for it.
#pragma once

namespace kxprof {

// Runs argv[0] (searched on PATH) with argv and returns its status as a shell
// reports it: its exit status, 128 + n for a signal n, 127 when it cannot be
// found and 126 when it cannot be run. Interrupts from the terminal reach the
// program (they go to its whole process group) while the launcher waits on;
// a SIGTERM or SIGHUP sent to the launcher is passed on to the program.
int run_program(char** argv);

}  // namespace kxprof
