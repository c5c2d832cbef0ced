// The per-thread lists the profiler keeps (host calls, commands awaiting
// their events, completed commands): space that grows with what a thread
// records. A list is a row of chunks, each mapped when the one before is
// full: the first holds kFirst entries and each next one twice as many, the
// last cut at the list's limit. A chunk is never moved nor unmapped while
// the process runs, so whatever a reader is reading stays where it is.
//
// One writer at a time (the owning thread, or whoever holds the lock that
// guards the list) appends into the newest chunk; mapping a chunk is the one
// rare step of an append. Readers take count() and read the
// entries below it: an entry is written before the count that covers it is
// published, and a chunk is published before any entry in it.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Which list could not get its space, for the one log line that says so.
enum class ListKind : std::uint8_t { host_calls, pending_commands, completed_commands, threads };
// Logs, once per kind in a process, that a list could not be given a chunk:
// what it cannot keep from now on is counted instead.
void log_no_space(ListKind kind, std::size_t bytes);

template <typename T, std::size_t kFirst, ListKind kKind>
class ChunkedList {
  static_assert((kFirst & (kFirst - 1)) == 0, "whole chunks of a power of two");
  static constexpr int kMaxChunks = 56;  // kFirst << 55 entries is more than any limit maps

 public:
  // The writer: room for entry count(), or null when the list holds `limit`
  // entries or no chunk could be had (then never again: no retry per call).
  // The limit is read only when a chunk is full.
  T* slot(const long long& limit) {
    std::size_t n = count_.load(std::memory_order_relaxed);
    if (n != end_) [[likely]]
      return place(n);
    return grow(limit);
  }
  // Appends `value` unless the list holds `limit` entries or no chunk could
  // be had (then returns false).
  bool append(const T& value, const long long& limit) {
    std::size_t n = count_.load(std::memory_order_relaxed);
    if (n != end_) [[likely]] {
      *place(n) = value;
      count_.store(n + 1, std::memory_order_release);
      return true;
    }
    T* entry = grow(limit);
    if (!entry) return false;
    *entry = value;
    count_.store(n + 1, std::memory_order_release);
    return true;
  }
  // Counts the entry written at slot() (which gave room for it).
  void commit() { count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // The writer's own count.
  std::size_t written() const { return count_.load(std::memory_order_relaxed); }
  std::size_t count() const { return count_.load(std::memory_order_acquire); }

  // Entry i below count(); for the writer, or a reader that holds the lock
  // the writers take.
  T& at(std::size_t i) {
    int k = chunk_of(i);
    return chunks_[k].load(std::memory_order_relaxed)[i - base(k)];
  }
  const T& at(std::size_t i) const { return const_cast<ChunkedList*>(this)->at(i); }
  // The writer keeps the first `n` entries (n <= count()); the next append
  // finds its place again.
  void truncate(std::size_t n) {
    count_.store(n, std::memory_order_release);
    end_ = n;
  }
  // Empty, for a new run: chunks are kept, and may be had again.
  void reset() {
    truncate(0);
    no_space_ = false;
  }

  // Calls f(entry) for each entry below count(); for any reader.
  template <typename F>
  void for_each(F f) const {
    std::size_t n = count();
    for (int k = 0; k < kMaxChunks && base(k) < n; ++k) {
      const T* chunk = chunks_[k].load(std::memory_order_acquire);
      std::size_t in_chunk = n - base(k) < capacity(k) ? n - base(k) : capacity(k);
      for (std::size_t j = 0; j < in_chunk; ++j) f(chunk[j]);
    }
  }

 private:
  static constexpr std::size_t base(int k) { return kFirst * ((std::size_t(1) << k) - 1); }
  static int chunk_of(std::size_t i) { return 63 - __builtin_clzll(i / kFirst + 1); }

  [[gnu::noinline, gnu::cold]] T* grow(const long long& limit_setting) {
    if (no_space_ || limit_setting <= 0) return nullptr;
    const std::size_t limit = std::size_t(limit_setting);
    std::size_t n = count_.load(std::memory_order_relaxed);
    if (n >= limit) return nullptr;
    const int k = chunk_of(n);
    if (k >= kMaxChunks) return nullptr;
    const std::size_t offset = n - base(k);
    T* chunk = chunks_[k].load(std::memory_order_relaxed);
    if (!chunk || capacity(k) <= offset) {
      // A new chunk; or one in place of a chunk that an earlier run's smaller
      // limit cut short, with its entries (the old one stays mapped: a reader
      // may hold it).
      std::size_t wanted = kFirst << k;
      if (limit - base(k) < wanted) wanted = limit - base(k);
      std::size_t bytes = 0;
      void* memory = MAP_FAILED;
      if (!__builtin_mul_overflow(wanted, sizeof(T), &bytes))
        memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (memory == MAP_FAILED) {
        no_space_ = true;
        log_no_space(kKind, bytes);
        return nullptr;
      }
      T* fresh = static_cast<T*>(memory);
      for (std::size_t j = 0; j < offset; ++j) fresh[j] = chunk[j];
      capacity_[k].store(wanted, std::memory_order_relaxed);
      chunks_[k].store(fresh, std::memory_order_release);
      chunk = fresh;
    }
    origin_ = reinterpret_cast<std::uintptr_t>(chunk) - base(k) * sizeof(T);
    end_ = base(k) + capacity(k);
    return place(n);
  }
  // Entry n of the newest chunk, through its origin (where entry 0 would be).
  T* place(std::size_t n) const { return reinterpret_cast<T*>(origin_ + n * sizeof(T)); }
  std::size_t capacity(int k) const { return capacity_[k].load(std::memory_order_relaxed); }

  std::atomic<std::size_t> count_{0};  // first: an append addresses it as it does the list
  // The writer's: the newest chunk's origin and the count at which it is
  // full (or at which the next append looks for its place).
  std::uintptr_t origin_ = 0;
  std::size_t end_ = 0;
  bool no_space_ = false;
  std::atomic<T*> chunks_[kMaxChunks] = {};
  std::atomic<std::size_t> capacity_[kMaxChunks] = {};
};

}  // namespace m3dtools
#pragma GCC visibility pop
