// The profiler over the whole life of a process: racing first calls, a long
// run of initialisations, exit while calls are inside the shims, and fork()
// while other threads are inside the library. Each scenario that could crash
// or hang runs in a child process with an alarm.
#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtimes' allocator interface
#endif

#include <atomic>
#include <cstdio>
#include <barrier>
#include <thread>
#include <vector>

#include "kx_fake_stack.h"
#include "kx_tiers.h"
#include "profiler_support.h"

namespace {

using kx_test::FakeStack;
using kx_test::how_child_ends;

using kx_test::get_platform_ids;

// The bytes the allocator has handed out and not had back: glibc's count,
// or the sanitizer allocator's where one replaces it.
long long live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return (long long)__sanitizer_get_current_allocated_bytes();
#else
  return (long long)mallinfo2().uordblks;
#endif
}

// The first calls of many threads at once, while the tools library's start-up
// takes its time: every one of them succeeds, none calls a slot that is not
// installed yet.
TEST(ProfilerLifecycle, RacingFirstCallsAllSucceed) {
  FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  fake::set_hook("mclToolsInit", [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<cl_int> results(kThreads, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[std::size_t(t)] = get_platform_ids();
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[std::size_t(t)], CL_SUCCESS) << "thread " << t;
  EXPECT_EQ(kx_test::count_of("mclToolsInit"), 1u);
  EXPECT_TRUE(kx_test::finish_reaches_shim());
}

// Each clGetPlatformIDs through the driver tier initialises once more: the
// count grows, but nothing else does, and exit still releases once.
TEST(ProfilerLifecycle, ManyInitialisationsKeepMemoryFlatAndReleaseOnce) {
  // 200,000 calls may leave 2 MiB (about ten bytes a call) in the normal
  // build; slower builds make fewer calls and allow the same per call.
  constexpr int kCalls = 200'000 / KX_TEST_SLOWDOWN;
  constexpr long long kAllowedGrowth = (2LL << 20) / KX_TEST_SLOWDOWN;
  std::string log = kx_test::exit_log_of([] {
    FakeStack stack("profiler", kx_test::kProfilerOn);
    kx_test::set_getters(1, 0);
    // Under a sanitizer the allocator's count steps up once in the first
    // calls (by 1.5 MiB under ThreadSanitizer) and stays flat after them:
    // the growth is counted from the end of a first thousand.
    auto calls = [](int n) {
      for (int i = 0; i < n; ++i) {
        if (get_platform_ids() != CL_SUCCESS) std::exit(4);
        if (i % 1000 == 0) fake::clear();
      }
      fake::clear();
    };
    calls(1000);
    long long before = live_heap_bytes();
    calls(kCalls);
    long long growth = live_heap_bytes() - before;
    if (growth > kAllowedGrowth) {
      std::fprintf(stderr, "the heap grew by %lld bytes\n", growth);
      std::exit(3);
    }
  });
  EXPECT_EQ(kx_test::occurrences(log, "mclToolsRelease"), 1u) << log;
  EXPECT_TRUE(log.ends_with("mclToolsRelease (nil)\nunloaded\n")) << log;
}

// exit() while other threads keep calling through the shims: the tools
// library stays mapped under them.
TEST(ProfilerLifecycle, ExitWhileOtherThreadsAreInsideTheShims) {
  for (int run = 0; run < 10; ++run) {
    std::string end = how_child_ends([] {
      FakeStack stack("profiler", kx_test::kProfilerOn);
      kx_test::set_getters(1, 0);
      get_platform_ids();
      if (!kx_test::finish_reaches_shim()) std::exit(3);
      // The shim takes its time after the driver call: the callers are inside
      // the tools library when the process exits.
      fake::set_hook("mCLShimAPI_clFinish", [] {
        std::atomic<int> spin{0};
        while (spin.fetch_add(1, std::memory_order_relaxed) < 2000) {
        }
      });
      for (int t = 0; t < 4; ++t)
        std::thread([] {
          for (;;) {
            clFinish(nullptr);
            fake::clear();
          }
        }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::exit(0);
    });
    ASSERT_EQ(end, "exit 0") << "run " << run;
  }
}

// fork() while other threads are inside the library (binding, the profiler's
// initialisation, table switches, calls through the shims): the child can
// use OpenCL, the profiler and the switch.
TEST(ProfilerLifecycle, ForkWhileOtherThreadsAreInsideTheLibrary) {
  FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  // The sanitizers' runtimes cannot fork while another thread holds their
  // own locks (dlopen's under ThreadSanitizer, the allocator's under
  // AddressSanitizer): there the busy threads only switch tables, which
  // neither opens libraries nor allocates.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  busy.emplace_back([&] {
    while (!stop) get_platform_ids();
  });
  busy.emplace_back([&] {
    while (!stop) mclToolsDriverInit();
  });
  busy.emplace_back([&] {
    while (!stop) clFinish(nullptr);
  });
#endif
  busy.emplace_back([&] {
    for (int i = 0; !stop; ++i) mclToolsJumpTableSelectTarget(i % 2);
  });
  std::vector<std::string> ends;
  for (int i = 0; i < 40 && (ends.empty() || ends.back() == "exit 0"); ++i)
    ends.push_back(how_child_ends(
        [] {
          bool ok = get_platform_ids() == CL_SUCCESS;
          mclToolsDriverInit();
          mclToolsJumpTableSelectTarget(1);
          ok = ok && kx_test::finish_reaches_shim();
          mclToolsJumpTableSelectTarget(0);
          ok = ok && kx_test::finish_reaches_driver_only();
          std::_Exit(ok ? 0 : 3);
        },
        10));
  stop = true;
  for (auto& thread : busy) thread.join();
  for (std::size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i], "exit 0") << "fork " << i;
}

}  // namespace
