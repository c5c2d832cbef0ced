// The profiling window: debug.cl.profiler.window_signal turns the shim tier
// on and off in turn. The handler only counts a request and wakes the
// profiler's thread, which makes the switch (the table switch takes a lock,
// which a handler must not) and logs it.
//
// Only signals that mean nothing for the program's own faults are taken
// (SIGUSR1, SIGUSR2, the real-time signals as the C library reports them at
// run time): a fault signal's handler that returns would run the faulting
// instruction again for ever. A signal the program handles or ignores stays
// the program's.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "profiler_service.h"
#include "profiler_signals.h"
#include "profiler_window.h"
#include "profiler_log.h"
#include "profiler_state.h"

namespace m3dtools {

namespace {

std::atomic<bool> window_open{true};
std::atomic<std::uint32_t> window_requests{0};
std::uint32_t window_applied = 0;  // the thread's own
int window_signal = 0;             // taken, else 0
struct sigaction previous_action;
pid_t profiled_process = 0;

void on_window_signal(int) {
  int saved = errno;
  if (getpid() == profiled_process) {  // a fork child's calls are not profiled
    window_requests.fetch_add(1, std::memory_order_release);
    wake_profiler_thread();
  }
  errno = saved;
}

bool allowed_window_signal(long long number) {
  return number == SIGUSR1 || number == SIGUSR2 || (number >= SIGRTMIN && number <= SIGRTMAX);
}

}  // namespace

bool take_window_signal() {
  window_open.store(!g_settings.start_paused, std::memory_order_relaxed);
  g_pause_at_start.store(g_settings.start_paused, std::memory_order_relaxed);
  window_requests.store(0), window_applied = 0;
  const long long number = g_settings.window_signal;
  const char* key = PROFILER_PROPERTY_PREFIX "window_signal";
  bool taken = false;
  if (number == 0) {
  } else if (!g_select_tier) {
    M3D_LOG(kLogError, "%s=%lld: the front library has no table switch: kept 0 (no window signal)", key, number);
  } else if (!allowed_window_signal(number)) {
    M3D_LOG(kLogError,
            "%s=%lld is not SIGUSR1 (%d), SIGUSR2 (%d) or a real-time signal (%d to %d): kept 0 (no window signal)",
            key, number, SIGUSR1, SIGUSR2, SIGRTMIN, SIGRTMAX);
  } else {
    struct sigaction action {};
    action.sa_handler = on_window_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    profiled_process = getpid();
    if (sigaction(int(number), &action, &previous_action) != 0) {
      M3D_LOG(kLogError, "%s=%lld: cannot handle the signal (%s): kept 0 (no window signal)", key, number,
              std::strerror(errno));
    } else if ((previous_action.sa_flags & SA_SIGINFO) || previous_action.sa_handler != SIG_DFL) {
      sigaction(int(number), &previous_action, nullptr);  // the program's, as it was
      M3D_LOG(kLogError, "%s=%lld: the program %s this signal, which stays its own: kept 0 (no window signal)", key,
              number, previous_action.sa_handler == SIG_IGN ? "ignores" : "handles");
    } else {
      window_signal = int(number);
      taken = true;
    }
  }
  if (!taken && g_settings.start_paused)
    M3D_LOG(kLogError, "%sstart_paused=1 without a window signal: nothing of this run is profiled",
            PROFILER_PROPERTY_PREFIX);
  return taken;
}

void apply_window_requests() {
  const std::uint32_t requested = window_requests.load(std::memory_order_acquire);
  for (; window_applied != requested; ++window_applied) {
    bool open = !window_open.load(std::memory_order_relaxed);
    window_open.store(open, std::memory_order_relaxed);
    g_select_tier(open ? 1 : 0);
    M3D_LOG(kLogInfo, "profiling window %s", open ? "opened" : "closed");
  }
}

void give_back_window_signal() {
  // Only while the handler is still the profiler's: one the program put in
  // place since stays.
  if (window_signal && handler_installed(window_signal, on_window_signal))
    sigaction(window_signal, &previous_action, nullptr);
  window_signal = 0;
}

}  // namespace m3dtools
