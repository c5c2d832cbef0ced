// The reference tools library "libm3dtools_vireon.so": the exports the front
// library relies on (mclToolsInit, mclToolsRelease, the enabling getter) and
// the state of one profiling run between them.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cutils/properties.h"
#include "kx_name_prefixes.h"
#include "profiler_log.h"
#include "profiler_objects.h"
#include "profiler_output.h"
#include "profiler_plan.h"
#include "profiler_state.h"

namespace m3dtools {

void* g_driver_tier[kSlots];
void (*g_select_tier)(int) = nullptr;
Settings g_settings;
Plan g_plan;
std::uint8_t g_slot_mode[kSlots];
Calibration g_clock;
std::atomic<bool> g_closed{false};
std::atomic<bool> g_pause_at_start{false};

namespace {

const char* const kDriverNames[kSlots] = {
#define KX_API(slot, name, ...) KX_DRIVER_TIER_NAME(name),
#include "kx_api.def"
};

// The profiling window: the signal turns the shim tier on and off in turn.
// The handler only writes a byte to a pipe (the table switch takes a lock,
// which a signal handler must not); a thread of the profiler's own reads it
// and makes the switch.
std::atomic<bool> window_open{true};
struct sigaction previous_action;
int window_signal = 0;
int window_pipe[2] = {-1, -1};
pthread_t window_thread;

void on_window_signal(int) {
  int saved = errno;
  char toggle = 't';
  ssize_t ignored = write(window_pipe[1], &toggle, 1);  // non-blocking: a full pipe drops it
  (void)ignored;
  errno = saved;
}

void* window_loop(void*) {
  for (;;) {
    char command = 0;
    ssize_t n = read(window_pipe[0], &command, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || command == 'q') return nullptr;
    bool open = !window_open.load(std::memory_order_relaxed);
    window_open.store(open, std::memory_order_relaxed);
    g_select_tier(open ? 1 : 0);
    M3D_LOG(kLogInfo, "profiling window %s", open ? "opened" : "closed");
  }
}

void start_window() {
  window_open.store(!g_settings.start_paused, std::memory_order_relaxed);
  g_pause_at_start.store(g_settings.start_paused, std::memory_order_relaxed);
  long long signal_number = g_settings.window_signal;
  if (signal_number <= 0 || signal_number >= NSIG || signal_number == SIGKILL || signal_number == SIGSTOP) return;
  if (pipe2(window_pipe, O_CLOEXEC) != 0) return;
  fcntl(window_pipe[1], F_SETFL, O_NONBLOCK);
  if (pthread_create(&window_thread, nullptr, window_loop, nullptr) != 0) {
    close(window_pipe[0]), close(window_pipe[1]);
    return;
  }
  pthread_setname_np(window_thread, "m3d-window");
  struct sigaction action {};
  action.sa_handler = on_window_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(int(signal_number), &action, &previous_action) == 0) window_signal = int(signal_number);
  else M3D_LOG(kLogError, "cannot handle signal %lld: %s", signal_number, std::strerror(errno));
}

void stop_window() {
  if (window_signal) sigaction(window_signal, &previous_action, nullptr);
  window_signal = 0;
  if (window_pipe[1] < 0) return;
  char quit = 'q';
  while (write(window_pipe[1], &quit, 1) < 0 && errno == EINTR) {
  }
  pthread_join(window_thread, nullptr);
  close(window_pipe[0]), close(window_pipe[1]);
  window_pipe[0] = window_pipe[1] = -1;
}

// A fork child is not profiled: its calls are forwarded, and at its exit
// nothing is read or written. (Reading events there would call a platform
// whose threads stayed in the parent, and may wait for them for good.)
void in_fork_child() {
  for (std::uint8_t& mode : g_slot_mode) mode = kForward;
  g_closed.store(true);
  if (window_signal) sigaction(window_signal, &previous_action, nullptr);
  window_signal = 0;
  if (window_pipe[0] >= 0) close(window_pipe[0]), close(window_pipe[1]);  // the parent's thread reads it
  window_pipe[0] = window_pipe[1] = -1;
}

std::uint64_t run_start_ticks = 0;

}  // namespace

}  // namespace m3dtools

using namespace m3dtools;

extern "C" {

KX_EXPORT void mclToolsInit(void* (*driver_symbol)(const char*)) {
  for (int i = 0; i < kSlots; ++i) g_driver_tier[i] = driver_symbol(kDriverNames[i]);
  g_select_tier = reinterpret_cast<void (*)(int)>(driver_symbol("mclToolsJumpTableSelectTarget"));
  g_settings = read_settings();
  g_plan = make_plan(g_settings);
  choose_slot_modes(g_plan, g_settings);
  start_clock(&g_clock);
  run_start_ticks = ticks();
  start_objects();
  start_output();
  // A run after an earlier one in the same process starts from zero.
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    for (HostStat& s : r->host) {
      s.calls = 0, s.total = 0, s.min = ~0ull, s.max = 0;
    }
    r->event_count = 0, r->events_dropped = 0, r->pending_count = 0, r->completed_count = 0, r->commands_untimed = 0;
  }
  g_closed.store(false);
  static pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;
  pthread_once(&fork_handler_once, [] { pthread_atfork(nullptr, nullptr, in_fork_child); });
  if (g_select_tier) start_window();
}

KX_EXPORT void mclToolsRelease(void*) {
  if (g_closed.exchange(true)) return;  // once per run
  stop_window();
  std::uint64_t end = ticks();
  finish_clock(&g_clock);
  if (!g_plan.measures) return;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) harvest(r, true);
  write_reports(end, true);
}

// The enabling getter: a name with a dot is a property, any other an
// environment variable (ignored by set-id programs); the value as a number.
KX_EXPORT int m3dToolsDrvGetEnvironmentVariable(const char* name, int, char*) {
  if (!name) return 0;
  if (std::strchr(name, '.')) {
    char value[PROPERTY_VALUE_MAX];
    property_get(name, value, "0");
    return std::atoi(value);
  }
  const char* value = secure_getenv(name);
  return value ? std::atoi(value) : 0;
}

}  // extern "C"

namespace m3dtools {
std::uint64_t run_start() { return run_start_ticks; }
}  // namespace m3dtools
