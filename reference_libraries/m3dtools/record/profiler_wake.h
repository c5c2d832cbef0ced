// How a thread of the program, or a signal handler, asks one of the
// profiler's threads to come: a futex word each, which the thread waits on
// with a timeout. A nudge costs a system call only while the thread
// sleeps; a wake (async-signal-safe) always makes one.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

class WakeWord {
 public:
  // The word as it is before the waiter looks for work: a wait returns at
  // once when it has changed since.
  std::uint32_t seen() const { return word_.load(std::memory_order_acquire); }
  // Sleeps until nudged, woken or `timeout` (null: none), from `seen`.
  void wait(std::uint32_t seen, const timespec* timeout);
  // From a thread of the program: a wake only while the waiter sleeps.
  void nudge();
  // From a signal handler, or to end the waiter: always a wake.
  void wake();

 private:
  std::atomic<std::uint32_t> word_{0};
  std::atomic<bool> sleeping_{false};
};

// The reader's (collect/profiler_reader.cpp) and the writer's, the
// profiler's own thread (collect/profiler_service.cpp).
extern WakeWord g_reader_wake, g_writer_wake;

// A thread whose rings hold a quarter of their room asks the one that
// empties them to come now.
inline void nudge_reader() { g_reader_wake.nudge(); }
inline void nudge_writer() { g_writer_wake.nudge(); }

}  // namespace m3dtools
#pragma GCC visibility pop
