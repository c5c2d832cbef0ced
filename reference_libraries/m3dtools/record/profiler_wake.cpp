/*
 * Futex sleep and wake on a counter: each request adds one to the word, so a waiter comparing it
 * with the value it read earlier notices a request made before it slept.
 */
#include "profiler_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace m3dtools {

static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word");

WakeWord g_reader_wake, g_writer_wake;

void WakeWord::wait(std::uint32_t seen, const timespec* timeout) {
  // The flag goes up before the word is read, and nudge() does the reverse, all seq_cst: one side
  // must see the other.
  sleeping_.store(true, std::memory_order_seq_cst);
  if (word_.load(std::memory_order_seq_cst) == seen)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
  sleeping_.store(false, std::memory_order_relaxed);
}

void WakeWord::nudge() {
  word_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst))
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WakeWord::wake() {
  word_.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace m3dtools
