// What a call costs on its way through the library: a direct call for
// reference, the public forwarding path (one load and a tail jump), and a
// whole driver-tier call (lock, trace tests, driver, unlock) into the host
// compute driver of the build tree.
#include <benchmark/benchmark.h>

#include "kx_internal.h"

namespace {

// A driver function that does nothing, kept out of line.
__attribute__((noinline)) cl_int do_nothing(cl_command_queue queue) {
  benchmark::DoNotOptimize(queue);
  return CL_SUCCESS;
}

KxTierApiSlots table_of_nothing() {
  KxTierApiSlots table = g_JumpTableDrv.api;
  table.clFlush = &do_nothing;
  return table;
}

void DirectCall(benchmark::State& state) {
  auto* volatile function = &do_nothing;
  for (auto _ : state) benchmark::DoNotOptimize(function(nullptr));
}
BENCHMARK(DirectCall);

void PublicEntryPoint(benchmark::State& state) {
  static const KxTierApiSlots table = table_of_nothing();
  openclwrapper::table_switch(table);
  for (auto _ : state) benchmark::DoNotOptimize(clFlush(nullptr));
}
BENCHMARK(PublicEntryPoint);

void PublicEntryPointThreaded(benchmark::State& state) {
  static const KxTierApiSlots table = table_of_nothing();
  if (state.thread_index() == 0) openclwrapper::table_switch(table);
  for (auto _ : state) benchmark::DoNotOptimize(clFlush(nullptr));
}
BENCHMARK(PublicEntryPointThreaded)->Threads(2);

// clRetainContext(NULL) reaches the host driver, which refuses it at once:
// what remains is the library's own work around a driver call.
void DriverTierCall(benchmark::State& state) {
  cl_uint platforms = 0;
  if (clGetPlatformIDs(0, nullptr, &platforms) == CL_INVALID_VALUE) {
    state.SkipWithError("the build tree's vendor libraries did not bind");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(clRetainContext(nullptr));
}
BENCHMARK(DriverTierCall);

void KernelArgumentSetter(benchmark::State& state) {
  cl_uint platforms = 0;
  clGetPlatformIDs(0, nullptr, &platforms);
  for (auto _ : state) benchmark::DoNotOptimize(clSetKernelArg(nullptr, 0, 0, nullptr));
}
BENCHMARK(KernelArgumentSetter);

}  // namespace

BENCHMARK_MAIN();
