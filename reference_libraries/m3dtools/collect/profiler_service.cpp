// The profiler's own thread, the writer: it takes what the threads and the
// reader hand on into the aggregates and the trace as the run goes
// (write_pass), and makes the window's table switches, the reports of a
// stop signal and the periodic reports. Woken through a futex word by the
// signal handlers and by threads whose rings fill, else by a timeout.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "profiler_own_thread.h"
#include "profiler_reader.h"
#include "profiler_service.h"
#include "profiler_wake.h"
#include "profiler_signals.h"
#include "profiler_window.h"
#include "profiler_write_pass.h"
#include "profiler_log.h"
#include "profiler_reports.h"
#include "profiler_plan.h"
#include "profiler_state.h"

namespace m3dtools {

std::atomic<int> g_stop_signal{0};

namespace {

// Set by the thread once a stop signal's reports are written.
std::atomic<std::uint32_t> stop_reports_done{0};
std::atomic<bool> quit{false};
std::atomic<bool> running{false};
pthread_t thread;
std::int64_t interval_ns = 0;  // 0: no periodic reports

static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word");

std::int64_t now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

timespec relative(std::int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t seen, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void* thread_loop(void*) {
  std::int64_t next_report = interval_ns ? now_ns() + interval_ns : 0;
  for (;;) {
    std::uint32_t seen = g_writer_wake.seen();
    if (int signal = g_stop_signal.load(std::memory_order_acquire)) {
      // Once per run: none when the final reports have begun. What the
      // reader has handed on is in; no event is read from here on.
      if (!g_closed.exchange(true)) {
        M3D_LOG(kLogInfo, "signal %d (%s): writing the reports before the process ends as it would", signal,
                sigabbrev_np(signal));
        reader_last_pass(1000000000);
        write_pass(true);
        count_unread_untimed(write_command, nullptr);
        flush_timeline(true);
        write_reports(ticks(), true, false, signal);
      }
      finish_stop_reports();
      return nullptr;
    }
    if (quit.load(std::memory_order_acquire)) {
      write_pass();
      return nullptr;
    }
    apply_window_requests();
    write_pass();
    flush_timeline(false);
    if (next_report && now_ns() >= next_report) {
      write_reports(ticks(), false, false);
      // Intervals missed while writing are skipped, not caught up.
      do next_report += interval_ns;
      while (next_report <= now_ns());
    }
    // Often enough that the threads' rings never fill between passes at the
    // rates programs reach; a thread whose ring fills a quarter wakes it.
    std::int64_t wait = 10000000;
    if (next_report && next_report - now_ns() < wait) wait = next_report - now_ns();
    timespec timeout = relative(wait);
    g_writer_wake.wait(seen, &timeout);
  }
}

}  // namespace

void wake_profiler_thread() { g_writer_wake.wake(); }

bool writer_running() { return running.load(std::memory_order_acquire); }

void finish_stop_reports() {
  stop_reports_done.store(1, std::memory_order_release);
  futex_wake(&stop_reports_done);
}

void wait_for_stop_reports(std::int64_t deadline_ns) {
  while (running.load(std::memory_order_acquire) && !stop_reports_done.load(std::memory_order_acquire)) {
    std::int64_t left = deadline_ns - now_ns();
    if (left <= 0) return;
    timespec timeout = relative(left);
    futex_wait(&stop_reports_done, 0, &timeout);
  }
}

void start_profiler_thread() {
  stop_profiler_thread();  // a start without a release since: the earlier run's thread and signals end
  g_stop_signal.store(0);
  stop_reports_done.store(0);
  quit.store(false);
  interval_ns = g_settings.report_interval * 1000000000ll;
  bool window = take_window_signal();
  // A run that measures nothing has no reports to save at a stop: the
  // program's signals are left alone.
  bool stops = g_plan.measures && take_stop_signals();
  // The writer runs whenever anything streams or rewrites as the run goes.
  bool writes = g_plan.device || g_settings.timeline;
  if (!window && !stops && !interval_ns && !writes) return;
  running.store(true, std::memory_order_release);
  int failed = start_own_thread(&thread, thread_loop, "m3d-profiler");
  if (failed) {
    running.store(false);
    give_back_window_signal();
    give_back_stop_signals();
    M3D_LOG(kLogError,
            "no thread of the profiler's own (%s): no window signal, no reports at a stop signal, no "
            "periodic reports; what the threads hand on is taken at the end, and what finds no room counted",
            std::strerror(failed));
    return;
  }
  if (interval_ns) M3D_LOG(kLogInfo, "the reports are rewritten every %lld seconds", g_settings.report_interval);
}

void stop_profiler_thread() {
  give_back_window_signal();
  give_back_stop_signals();
  if (!running.load(std::memory_order_acquire)) return;
  quit.store(true, std::memory_order_release);
  wake_profiler_thread();
  pthread_join(thread, nullptr);
  running.store(false, std::memory_order_release);
}

void profiler_thread_in_fork_child() {
  give_back_window_signal();
  give_back_stop_signals();
  running.store(false);  // it stayed in the parent
}


}  // namespace m3dtools
