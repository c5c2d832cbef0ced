// The stop signals: SIGINT, SIGTERM and SIGHUP, where the program left them
// at their default action (ending the process). The handler wakes the
// profiler's thread, which writes the reports from what the threads recorded
// (taking no lock that the interrupted thread may hold, reading no more
// events); the handler waits for it, for a bounded time, then puts the
// default action back and raises the signal again, so the process ends as it
// would have without the profiler: by the same signal. A signal the program
// handles or ignores is left alone, and so is one it handles later (its
// sigaction replaces this one). A query of the action (sigaction with no new
// one) shows the profiler's handler.
#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "profiler_service.h"
#include "profiler_signals.h"
#include "profiler_log.h"
#include "profiler_state.h"

namespace m3dtools {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopCount = int(sizeof kStopSignals / sizeof kStopSignals[0]);
// The longest the reports may hold up the end of the process: past it, a
// writer that is stuck (say, on a lock an interrupted thread holds) is
// abandoned and the process ends without them.
constexpr std::int64_t kStopReportsWaitNs = 10ll * 1000000000;

struct sigaction previous_actions[kStopCount];
bool taken[kStopCount] = {};
pid_t profiled_process = 0;

void on_stop_signal(int signal) {
  int saved = errno;
  // A fork child (one made without the fork handlers, too) ends at once.
  if (getpid() == profiled_process) {
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
    wake_profiler_thread();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    wait_for_stop_reports(std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + kStopReportsWaitNs);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // Blocked while this handler runs: delivered, at its default action, as
  // the handler returns.
  raise(signal);
  errno = saved;
}

}  // namespace

bool take_stop_signals() {
  profiled_process = getpid();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);  // one stop at a time on a thread
  bool any = false;
  for (int i = 0; i < kStopCount; ++i) {
    struct sigaction& previous = previous_actions[i];
    if (sigaction(kStopSignals[i], nullptr, &previous) != 0) continue;
    if ((previous.sa_flags & SA_SIGINFO) || previous.sa_handler != SIG_DFL) continue;  // the program's
    if (sigaction(kStopSignals[i], &action, &previous) != 0) continue;
    if ((previous.sa_flags & SA_SIGINFO) || previous.sa_handler != SIG_DFL) {
      sigaction(kStopSignals[i], &previous, nullptr);  // the program's came in between
      continue;
    }
    taken[i] = any = true;
  }
  return any;
}

void give_back_stop_signals() {
  for (int i = 0; i < kStopCount; ++i) {
    if (taken[i] && handler_installed(kStopSignals[i], on_stop_signal))
      sigaction(kStopSignals[i], &previous_actions[i], nullptr);
    taken[i] = false;
  }
}

bool handler_installed(int signal, void (*handler)(int)) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == handler;
}

}  // namespace m3dtools
