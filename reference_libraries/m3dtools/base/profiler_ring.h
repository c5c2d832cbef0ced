// A ring of fixed records from one producer to one consumer: how a thread's
// host calls and commands reach the profiler's own threads while the
// program runs. The producer never waits and never grows the ring: a full
// ring refuses the record, which the producer then counts. Space is mapped
// once, without reserving it, so a ring costs the pages its records
// have touched.
//
// One producer at a time (the thread that owns the record, or whoever took
// the record over under the records' lock) and one consumer at a time (the
// holder of the lock that guards the consuming side).
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "profiler_chunks.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

template <typename T, std::size_t kCapacity, ListKind kKind>
class Ring {
  static_assert((kCapacity & (kCapacity - 1)) == 0, "a power of two");
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::size_t kSegments = 16;
  static constexpr std::size_t kPerSegment = kCapacity / kSegments;
  static_assert(kPerSegment >= 1 && (kPerSegment & (kPerSegment - 1)) == 0);

 public:
  // Every kNudge records the producer looks at how full the ring is, and
  // asks the consumer to come when it holds a quarter or more.
  static constexpr std::size_t kNudge = kCapacity / 4;

  // The producer: room for the next record, or null when the ring is full
  // (or its part could not be mapped).
  T* slot() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_seen_ >= kCapacity) [[unlikely]] {
      tail_seen_ = tail_.load(std::memory_order_acquire);
      if (head - tail_seen_ >= kCapacity) return nullptr;
    }
    T* segment = segments_[(head / kPerSegment) % kSegments].load(std::memory_order_relaxed);
    if (!segment) [[unlikely]] {
      segment = map_segment((head / kPerSegment) % kSegments);
      if (!segment) return nullptr;
    }
    return &segment[head % kPerSegment];
  }
  // Publishes the record written at slot(); true when the consumer should
  // be asked to come.
  bool commit() {
    const std::size_t head = head_.load(std::memory_order_relaxed) + 1;
    head_.store(head, std::memory_order_release);
    if (head % kNudge) [[likely]]
      return false;
    tail_seen_ = tail_.load(std::memory_order_acquire);
    return head - tail_seen_ >= kNudge;
  }
  bool push(const T& value, bool* nudge) {
    T* place = slot();
    if (!place) return false;
    *place = value;
    *nudge = commit();
    return true;
  }
  // Records published so far, ever.
  std::size_t produced() const { return head_.load(std::memory_order_acquire); }

  // The consumer: how many records wait, record i of them, and taking n.
  std::size_t waiting() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed); }
  const T& peek(std::size_t i) const {
    const std::size_t at = tail_.load(std::memory_order_relaxed) + i;
    return segments_[(at / kPerSegment) % kSegments].load(std::memory_order_acquire)[at % kPerSegment];
  }
  void take(std::size_t n) { tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
  // Records taken so far, ever.
  std::size_t consumed() const { return tail_.load(std::memory_order_relaxed); }

  // Empty, for a new run (nothing produces or consumes meanwhile); the
  // parts stay mapped.
  void reset() {
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    tail_seen_ = 0;
  }

 private:
  [[gnu::noinline, gnu::cold]] T* map_segment(std::size_t k) {
    void* memory = mmap(nullptr, sizeof(T) * kPerSegment, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
      log_no_space(kKind, sizeof(T) * kPerSegment);
      return nullptr;
    }
    // Published before any record in it: the head's release store follows.
    segments_[k].store(static_cast<T*>(memory), std::memory_order_release);
    return static_cast<T*>(memory);
  }

  // The producer's side, then the consumer's, on lines of their own.
  alignas(64) std::atomic<std::size_t> head_{0};
  std::size_t tail_seen_ = 0;
  std::atomic<T*> segments_[kSegments] = {};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace m3dtools
#pragma GCC visibility pop
