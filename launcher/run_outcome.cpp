/*
 * Chooses the closing message from how the program ended and whether the run left folders. A
 * program that never ran gets one line; with folders the full summary is printed, followed by a
 * warning if the ending signal may have cost reports. Without folders, the message explains why
 * there are none.
 */
#include "run_outcome.h"

#include <signal.h>

#include "report_summary.h"
#include "signal_names.h"

namespace kxprof {

namespace {

// The stop signals the profiler handles where the program leaves them at
// their defaults: it writes every report before the process ends by one.
bool profiler_writes_at(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

// What a process ended by any other signal (a crash, SIGKILL) loses.
std::string what_is_lost(const RunOutcome& run) {
  // An empty interval and "0" both mean no periodic rewrites. With "30" the text ends in "made
  // every 30 s".
  if (!run.report_interval.empty() && run.report_interval != "0")
    return "what came after the last of the rewrites made every " + run.report_interval + " s";
  return "every report but calls.txt and the trace, which are written as the run goes (the trace up to its last "
         "second; --report-interval=N rewrites the reports every N seconds, so that such an end loses only what came "
         "after the last rewrite)";
}

}  // namespace

void print_outcome(std::FILE* out, const RunOutcome& run, const std::vector<RunFolder>& folders) {
  const char* name = run.program.c_str();
  const std::string signal = run.end.signal ? "SIG" + signal_name(run.end.signal) : "";
  // True for SIGKILL or SIGSEGV, false for SIGINT and for a plain exit. It reflects how the
  // program itself ended, not the other processes of the run.
  const bool lost = run.end.signal && !profiler_writes_at(run.end.signal);
  if (!run.end.ran) {
    std::fprintf(out, "kxprof: no reports: %s did not run\n", name);
    return;
  }
  if (!folders.empty()) {
    print_summary(out, run, folders);
    if (lost)
      std::fprintf(out,
                   "kxprof: %s ended by %s, which the profiler does not handle: a process that ends so loses "
                   "what the profiler had not yet written: %s\n",
                   name, signal.c_str(), what_is_lost(run).c_str());
    return;
  }
  // Leaves the line open: each branch below finishes it with its reason and the newline.
  std::fprintf(out, "kxprof: no process of this run wrote to %s: ", run.folder.c_str());
  // Must come before the general signal test, which would also match. That leaves SIGINT, SIGTERM
  // and SIGHUP for the second branch.
  if (lost) {
    std::fprintf(out,
                 "%s ended by %s, which the profiler does not handle, and a process that ends so loses what "
                 "the profiler had not yet written: %s\n",
                 name, signal.c_str(), what_is_lost(run).c_str());
  } else if (run.end.signal) {
    std::fprintf(out,
                 "%s ended by %s before its first report (the profiler writes its reports at %s only where "
                 "the program leaves that signal at its default action)\n",
                 name, signal.c_str(), signal.c_str());
  } else {
    // Reached only with signal 0, so the status printed is the program's own exit status and not
    // 128 + n.
    std::fprintf(out,
                 "%s exited with status %d, and no process of it was profiled: a process is profiled from "
                 "its first OpenCL call, writes nothing with every report off, and runs unprofiled when set-id "
                 "or a fork() child that does not exec\n",
                 name, run.end.status);
  }
}

}  // namespace kxprof
