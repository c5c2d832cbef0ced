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

// A (ticks, ns) pair taken close together: the tightest of a few tries.
void sample(std::uint64_t* t, std::uint64_t* ns) {
  std::uint64_t best = ~0ull;
  for (int i = 0; i < 5; ++i) {
    std::uint64_t before = monotonic_ns();
    std::uint64_t counter = ticks();
    std::uint64_t after = monotonic_ns();
    if (after - before < best) {
      best = after - before;
      *t = counter;
      *ns = before + (after - before) / 2;
    }
  }
}

}  // namespace

void start_clock(Calibration* calibration) {
  if (!counter_is_constant()) M3D_LOG(kLogError, "the CPU's time-stamp counter is not invariant: host times may be inexact");
  sample(&calibration->ticks0, &calibration->ns0);
  calibration->ns_per_tick = 1;
}

void finish_clock(Calibration* calibration) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  return;  // ticks are nanoseconds already
#endif
  while (monotonic_ns() - calibration->ns0 < 1000000) {
  }
  std::uint64_t t1, ns1;
  sample(&t1, &ns1);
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

}  // namespace m3dtools
