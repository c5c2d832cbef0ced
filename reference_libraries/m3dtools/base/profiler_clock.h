// Timestamps for the call path: the CPU's constant-rate counter where there
// is one (x86-64 with an invariant TSC, arm64's virtual counter), else
// CLOCK_MONOTONIC. Ticks become nanoseconds of CLOCK_MONOTONIC when reports
// are made, through a calibration taken at the start and at the end (the
// call log, printed while the run goes on, uses the rate seen so far).
#pragma once

#include <time.h>

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

inline std::uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// On x86-64 the time-stamp counter is always read (a branch to a fallback
// would cost the call path its registers); without an invariant counter the
// times are inexact, which start_clock logs.

inline std::uint64_t ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#elif defined(__aarch64__)
  std::uint64_t value;
  asm volatile("mrs %0, cntvct_el0" : "=r"(value));
  return value;
#else
  return monotonic_ns();
#endif
}

// Ticks to CLOCK_MONOTONIC nanoseconds: a line through two calibration points.
struct Calibration {
  std::uint64_t ticks0 = 0, ns0 = 0;
  long double ns_per_tick = 1;
  std::uint64_t to_ns(std::uint64_t t) const {
    return ns0 + std::uint64_t((long double)(std::int64_t(t - ticks0)) * ns_per_tick);
  }
  std::uint64_t span_ns(std::uint64_t dt) const { return std::uint64_t((long double)dt * ns_per_tick); }
};

// The first calibration point (and the log line of an inexact counter).
void start_clock(Calibration* calibration);
// The second point, at least a millisecond after the first.
void finish_clock(Calibration* calibration);
// A span of ticks in nanoseconds while the run goes on (the call log): at
// the counter's rate from the first point to now. Its error is about the
// sampling's over the time since the start, which is at least the span.
std::uint64_t running_span_ns(const Calibration& calibration, std::uint64_t span_ticks);

// A (ticks, CLOCK_MONOTONIC ns) pair taken close together.
void sample_clock(std::uint64_t* ticks_out, std::uint64_t* ns_out);

// Ticks to nanoseconds while the run goes on, for what is streamed: a line
// from the start whose rate is measured again at doubling intervals, each
// new piece starting where the one before ends, so times never go back and
// a late record takes the piece of its own time.
class StreamClock {
 public:
  // From the run's first calibration point; no rate yet.
  void start(const Calibration& first);
  // Measures the rate when due: first a millisecond after the start (at
  // once, waiting out that millisecond, with `now`), then at doubling
  // intervals. False while there is no rate yet.
  bool refine(bool now);
  std::int64_t to_ns(std::uint64_t t) const;

 private:
  // A piece's rate in fixed point (nanoseconds per tick times 2^32): the
  // writer converts every event's two times, where a long double multiply
  // costs several times an integer one.
  struct Piece {
    std::uint64_t ticks, ns;
    std::uint64_t ns_per_tick_q32;
  };
  static std::uint64_t q32(long double ns_per_tick) { return std::uint64_t(ns_per_tick * 4294967296.0L); }
  static constexpr int kPieces = 48;  // doubling from a second: longer than any run
  Piece pieces_[kPieces];
  int count_ = 0;
  std::uint64_t ticks0_ = 0, ns0_ = 0, next_ns_ = 0;
};
}  // namespace m3dtools
#pragma GCC visibility pop
