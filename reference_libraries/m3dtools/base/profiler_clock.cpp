/*
 * Pairs readings of the fast counter with CLOCK_MONOTONIC and derives nanoseconds per tick from
 * the distance between two pairs. Each pair comes from sample(): start_clock and finish_clock take
 * the two ends of a Calibration, running_span_ns takes a fresh second end on every call, and
 * StreamClock chains several lines while the run goes on. start_clock comes first, since the
 * others measure from its point; StreamClock::to_ns may be used only once refine has returned
 * true.
 */
#include "profiler_clock.h"

#include "profiler_log.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace m3dtools {

namespace {

bool counter_is_constant() {
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  // CPUID 0x80000007, EDX bit 8: the TSC runs at a constant rate in every state.
  if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx)) return false;
  return (edx & (1u << 8)) != 0;
#elif defined(__aarch64__)
  return true;  // the architected timer has a fixed frequency
#else
  return false;
#endif
}

// The tightest of a few tries.
void sample(std::uint64_t* t, std::uint64_t* ns) {
  std::uint64_t best = ~0ull;
  for (int i = 0; i < 5; ++i) {
    std::uint64_t before = monotonic_ns();
    std::uint64_t counter = ticks();
    std::uint64_t after = monotonic_ns();
    // The counter was read between the two clock readings, so their midpoint is off by at most
    // half the gap, and a try that was interrupted loses by its wide gap. Gaps of 90, 40 and 60 ns
    // keep the second try, within 20 ns.
    if (after - before < best) {
      best = after - before;
      *t = counter;
      *ns = before + (after - before) / 2;
    }
  }
}

}  // namespace

void start_clock(Calibration* calibration) {
  if (!counter_is_constant())
    M3D_LOG(kLogError, "the CPU's time-stamp counter is not invariant: host times may be inexact");
  sample(&calibration->ticks0, &calibration->ns0);
  calibration->ns_per_tick = 1;
}

void finish_clock(Calibration* calibration) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  return;  // ticks are nanoseconds already
#endif
  // A short run waits here until the two points are a millisecond apart, so that sampling errors
  // stay small against the span: 100 ns in 1 ms is one part in 10,000.
  while (monotonic_ns() - calibration->ns0 < 1000000) {
  }
  std::uint64_t t1, ns1;
  sample(&t1, &ns1);
  // A counter that has not advanced leaves the rate as it was, which also avoids dividing by zero.
  if (t1 > calibration->ticks0)
    calibration->ns_per_tick = (long double)(ns1 - calibration->ns0) / (long double)(t1 - calibration->ticks0);
}

std::uint64_t running_span_ns(const Calibration& calibration, std::uint64_t span_ticks) {
#if defined(__x86_64__) || defined(__aarch64__)
  std::uint64_t t, ns;
  sample(&t, &ns);
  if (t > calibration.ticks0 && ns > calibration.ns0)
    return std::uint64_t((long double)span_ticks * (long double)(ns - calibration.ns0) /
                         (long double)(t - calibration.ticks0));
#endif
  return calibration.span_ns(span_ticks);
}

void sample_clock(std::uint64_t* ticks_out, std::uint64_t* ns_out) { sample(ticks_out, ns_out); }

void StreamClock::start(const Calibration& first) {
  ticks0_ = first.ticks0, ns0_ = first.ns0;
  count_ = 0;
}

bool StreamClock::refine(bool now) {
#if defined(__x86_64__) || defined(__aarch64__)
  if (count_ == 0) {
    if (monotonic_ns() - ns0_ < 1000000) {
      if (!now) return false;
      while (monotonic_ns() - ns0_ < 1000000) {
      }
    }
    std::uint64_t t, ns;
    sample(&t, &ns);
    long double rate = t > ticks0_ ? (long double)(ns - ns0_) / (long double)(t - ticks0_) : 1;
    pieces_[count_++] = Piece{ticks0_, ns0_, q32(rate)};
    next_ns_ = ns0_ + 1000000000;
    return true;
  }
  // With all pieces used, the last one simply extends to all later times.
  if (count_ == kPieces || monotonic_ns() < next_ns_) return true;
  std::uint64_t t, ns;
  sample(&t, &ns);
  const Piece& last = pieces_[count_ - 1];
  if (t <= last.ticks || ns <= ns0_) return true;
  // The new piece starts where the last one is now, at the rate measured
  // over the whole run so far.
  const std::uint64_t at = last.ns + std::uint64_t((unsigned __int128)(t - last.ticks) * last.ns_per_tick_q32 >> 32);
  const long double rate = (long double)(ns - ns0_) / (long double)(t - ticks0_);
  pieces_[count_++] = Piece{t, at, q32(rate)};
  // Due again when the elapsed time has doubled: a measurement 1 s after the start sets the next
  // at 2 s, then 4 s.
  next_ns_ = ns + (ns - ns0_);
  return true;
#else
  (void)now;
  if (!count_) pieces_[count_++] = Piece{ticks0_, ns0_, q32(1)};  // ticks are nanoseconds already
  return true;
#endif
}

std::int64_t StreamClock::to_ns(std::uint64_t t) const {
  // Searches from the newest piece back; piece 0 also serves times before its own start.
  int k = count_ - 1;
  while (k > 0 && t < pieces_[k].ticks) --k;
  const Piece& p = pieces_[k];
  // The product needs 128 bits: in 64 it would overflow once the span passed 2^32 ns, about 4.3 s.
  if (t >= p.ticks) [[likely]]
    return std::int64_t(p.ns + std::uint64_t((unsigned __int128)(t - p.ticks) * p.ns_per_tick_q32 >> 32));
  return std::int64_t(p.ns) - std::int64_t((unsigned __int128)(p.ticks - t) * p.ns_per_tick_q32 >> 32);
}

}  // namespace m3dtools
