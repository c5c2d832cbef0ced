// What the profiler's per-thread records cost in memory, over a driver tier
// of stand-ins: threads that come and go cost no more than those alive at
// once, and a live thread that made a few calls costs little address space.
// Each run is a child process of its own (the library's state is
// one-way), measured against the same run with the profiler's shims never
// called.
// Normal build only: a sanitizer's or an emulator's own memory swamps these
// figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_test_support.h"
#include "kx_tools_on_fakes.h"
#include "kx_trace_check.h"

namespace {

namespace fs = std::filesystem;

using kx_test::read_text;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A thread's calls: a few host calls and two commands.
struct Calls {
  cl_int (*finish)(cl_command_queue);
  cl_int (*marker)(cl_command_queue, cl_uint, const cl_event*, cl_event*);
  void make() const {
    for (int i = 0; i < 3; ++i) finish(nullptr);
    for (int i = 0; i < 2; ++i) marker(nullptr, 0, nullptr, nullptr);
  }
};

// The rounds of calls the first thread makes: enough for its record's
// rings and the reader's to have been filled once (more commands than the
// largest holds), so that the body measures what later threads add.
constexpr int kFirstRounds = 10000;

// Runs `body(calls)` in a child, with the profiler's shims (`profiled`) or
// the stand-ins straight, after `warm(calls)` where given; returns the
// child's memory growth from before the body to the point the body
// measured, and how the child ended.
struct Growth {
  long rss_kb = -1, virtual_kb = -1;
  std::string ended;
};
Growth run(bool profiled, const fs::path& folder, const std::function<kx_fakes::Memory(const Calls&)>& body,
           const std::function<void(const Calls&)>& warm = {}) {
  fs::path out = folder / (profiled ? "growth.on" : "growth.off");
  Growth g;
  g.ended = kx_test::how_child_ends(
      [&] {
        Calls calls{[](cl_command_queue) { return kx_fakes::succeed(); }, &kx_fakes::enqueue_marker};
        kx_fakes::commands_complete = true;
        kx_fakes::Tools tools;
        if (profiled) {
          tools = kx_fakes::start_tools(KX_REFERENCE_TOOLS, "debug.cl.profiler.output_dir=" + folder.string() +
                                                                ",debug.dvk.log_file=" + (folder / "log").string());
          if (!tools.library) std::_Exit(3);
          using Finish = cl_int(cl_command_queue);
          using Marker = cl_int(cl_command_queue, cl_uint, const cl_event*, cl_event*);
          calls = Calls{tools.shim<Finish>("clFinish"), tools.shim<Marker>("clEnqueueMarkerWithWaitList")};
        }
        // One thread first, so that what any thread costs once (the C
        // library's thread cache, the profiler's first record with its rings
        // filled once, its own threads' first passes) is paid: its calls
        // come in bursts the profiler's threads keep up with, and the body
        // starts once the trace's first flush is on disk.
        std::thread([&] {
          for (int round = 0; round < kFirstRounds; ++round) {
            calls.make();
            if (round % 250 == 249) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }).join();
        for (int waited_ms = 0; profiled; waited_ms += 10) {
          std::error_code no_file;
          if (fs::file_size(folder / "trace.pftrace", no_file) > 0 && !no_file) break;
          if (waited_ms > 20000) std::_Exit(5);  // the trace is never flushed
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (warm) warm(calls);
        kx_fakes::Memory before = kx_fakes::memory_now();
        kx_fakes::Memory after = body(calls);
        std::ofstream(out) << after.rss_kb - before.rss_kb << " " << after.virtual_kb - before.virtual_kb;
        if (tools.release) tools.release(nullptr);
      },
      60);
  std::istringstream(read_text(out)) >> g.rss_kb >> g.virtual_kb;
  return g;
}

class ToolsMemory : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx-tools-memory-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder_);
  }
  fs::path folder_;
};

// Every thread's calls reach the reports: counted, and on the trace as a
// track of its own (beside one for the commands' queue), each with its
// five calls, every command with a flow from its enqueue call.
void expect_every_thread_counted_and_traced(const fs::path& folder, long threads) {
  std::string host = read_text(folder / "host_timing.txt");
  std::istringstream lines(host);
  long finishes = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("clFinish ", 0) == 0) std::istringstream(line.substr(9)) >> finishes;
  const long rounds = kFirstRounds + threads;
  EXPECT_EQ(finishes, 3L * rounds) << host;
  // The stand-ins' device times are one constant, so a command's slice may
  // come before its enqueue call: flows are paired by id, not in the order written.
  kx_test::CheckedTrace trace = kx_test::check_trace({folder / "trace.pftrace"}, false, true);
  ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
  const std::string queue = "queues made before profiling";
  ASSERT_TRUE(trace.tracks().contains(queue)) << trace.counts;
  long long thread_tracks = 0, thread_slices = 0;
  for (const auto& [name, track] : trace.tracks().items()) {
    if (name == queue) continue;
    // Threads that got one id, one after another, share a name: each is a
    // track (a lane) of its own.
    thread_tracks += track["lanes"].get<long long>();
    thread_slices += track["slices"].get<long long>();
  }
  EXPECT_EQ(thread_tracks, threads + 1);
  EXPECT_EQ(thread_slices, 5 * rounds);
  EXPECT_EQ(trace.events(queue), 2 * rounds);
  EXPECT_EQ(trace.counts["flows"]["started"], 2 * rounds) << trace.counts["flows"];
  EXPECT_EQ(trace.counts["flows"]["ended"], 2 * rounds) << trace.counts["flows"];
  EXPECT_EQ(trace.flows("unpaired"), 0) << trace.counts["flows"];
}

TEST_F(ToolsMemory, TenThousandThreadsOneAfterAnotherCostAFewMegabytesAndAreAllCounted) {
  constexpr int kThreads = 10000;
  auto churn = [](const Calls& calls) {
    for (int t = 0; t < kThreads; ++t) std::thread([&] { calls.make(); }).join();
    return kx_fakes::memory_now();
  };
  Growth off = run(false, folder_, churn);
  Growth on = run(true, folder_, churn);
  ASSERT_EQ(off.ended, "exit 0");
  ASSERT_EQ(on.ended, "exit 0") << read_text(folder_ / "log");
  ASSERT_GE(on.rss_kb, -1024) << "no figures";
  std::printf("resident set growth over %d threads: %ld kB (without the profiler: %ld kB)\n", kThreads, on.rss_kb,
              off.rss_kb);
  EXPECT_LE(on.rss_kb, off.rss_kb + 8 * 1024) << "resident set, kB (without the profiler: " << off.rss_kb << ")";
  EXPECT_LE(on.virtual_kb, off.virtual_kb + 64 * 1024) << "address space, kB (without: " << off.virtual_kb << ")";
  expect_every_thread_counted_and_traced(folder_, kThreads);
}

// The profiler's memory does not grow with the number of threads a run has
// had: past the first ten thousand (what a thread costs once, and its
// record's rings filled once), ten thousand more, one after another, cost
// no more than a small fixed amount, each still counted and a track of its
// own on the trace.
TEST_F(ToolsMemory, ThreadsOneAfterAnotherCostNothingMoreAsTheRunGoesOn) {
  constexpr int kWarm = 10000, kMore = 10000;
  auto warm = [](const Calls& calls) {
    for (int t = 0; t < kWarm; ++t) std::thread([&] { calls.make(); }).join();
  };
  auto more = [](const Calls& calls) {
    for (int t = 0; t < kMore; ++t) std::thread([&] { calls.make(); }).join();
    return kx_fakes::memory_now();
  };
  Growth off = run(false, folder_, more, warm);
  Growth on = run(true, folder_, more, warm);
  ASSERT_EQ(off.ended, "exit 0");
  ASSERT_EQ(on.ended, "exit 0") << read_text(folder_ / "log");
  ASSERT_GE(on.rss_kb, -1024) << "no figures";
  std::printf("resident set growth over %d threads after %d: %ld kB (without the profiler: %ld kB)\n", kMore, kWarm,
              on.rss_kb, off.rss_kb);
  EXPECT_LE(on.rss_kb, off.rss_kb + 1024) << "resident set, kB, over " << kMore << " threads after the first " << kWarm
                                          << " (without the profiler: " << off.rss_kb << ")";
  expect_every_thread_counted_and_traced(folder_, kWarm + kMore);
}

TEST_F(ToolsMemory, ALiveThreadThatMadeAFewCallsCostsLittleAddressSpace) {
  constexpr int kThreads = 200;
  auto live = [](const Calls& calls) {
    std::barrier all_called(kThreads + 1), done(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        calls.make();
        all_called.arrive_and_wait();
        done.arrive_and_wait();
      });
    all_called.arrive_and_wait();
    kx_fakes::Memory alive = kx_fakes::memory_now();
    done.arrive_and_wait();
    for (auto& t : threads) t.join();
    return alive;
  };
  Growth off = run(false, folder_, live);
  Growth on = run(true, folder_, live);
  ASSERT_EQ(off.ended, "exit 0");
  ASSERT_EQ(on.ended, "exit 0") << read_text(folder_ / "log");
  long per_thread_kb = (on.virtual_kb - off.virtual_kb) / kThreads;
  EXPECT_LT(per_thread_kb, 256) << "address space per live thread, kB (" << on.virtual_kb << " against "
                                << off.virtual_kb << " for " << kThreads << " threads)";
}

// A thread whose ring cannot be given more space (the address space is at
// its limit: its parts are mapped as first used) keeps what it has and
// counts the rest, says so once, and the program's calls go on as before.
// Every call is either on the trace, or counted as not kept, by the thread
// or by the trace writer (which may find no memory either meanwhile).
TEST_F(ToolsMemory, AListThatGetsNoMoreSpaceCountsTheRestAndSaysSoOnce) {
  constexpr long kCalls = 200000;
  std::string ended = kx_test::how_child_ends(
      [&] {
        int log = open((folder_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);  // without the services library the profiler logs there
        kx_fakes::Tools tools =
            kx_fakes::start_tools(KX_REFERENCE_TOOLS, "debug.cl.profiler.output_dir=" + folder_.string());
        if (!tools.library) std::_Exit(3);
        auto finish = tools.shim<cl_int(cl_command_queue)>("clFinish");
        long failed = finish(nullptr) != CL_SUCCESS;  // the thread's record, and its ring's first part
        // The profiler's writer takes that call (its track's first, with
        // what the writer allocates once for a thread) before the limit.
        for (int waited_ms = 0;; waited_ms += 10) {
          std::error_code no_file;
          if (fs::file_size(folder_ / "trace.pftrace", no_file) > 0 && !no_file) break;
          if (waited_ms > 20000) std::_Exit(5);  // the trace is never flushed
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        rlimit unlimited{}, tight{};
        getrlimit(RLIMIT_AS, &unlimited);
        tight = unlimited;
        // Room for two more parts of the ring (of 24 KiB), not its sixteen.
        tight.rlim_cur = rlim_t(kx_fakes::memory_now().virtual_kb + 64) * 1024;
        setrlimit(RLIMIT_AS, &tight);
        for (long i = 1; i < kCalls; ++i) failed += finish(nullptr) != CL_SUCCESS;
        setrlimit(RLIMIT_AS, &unlimited);
        std::ofstream(folder_ / "failed") << failed;
        tools.release(nullptr);
      },
      60);
  ASSERT_EQ(ended, "exit 0");
  EXPECT_EQ(read_text(folder_ / "failed"), "0");
  std::string log = read_text(folder_ / "log");
  EXPECT_EQ(occurrences(log, "no room for more host calls"), 1u) << log;
  kx_test::CheckedTrace trace = kx_test::check_trace(folder_ / "trace.pftrace");
  ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
  long long kept = trace.sum("slices");
  long long not_kept = kx_test::counted_not_kept(log, "host calls off the timeline");
  long long writer_dropped = kx_test::counted_not_kept(log, "trace events past its size limit");
  EXPECT_GT(not_kept, 0) << log;
  EXPECT_GT(kept, 0);
  EXPECT_EQ(kept + not_kept + writer_dropped, kCalls) << kept << " on the trace\n" << log;
  EXPECT_NE(read_text(folder_ / "host_timing.txt").find("Host timing: " + std::to_string(kCalls) + " calls"),
            std::string::npos);
}

}  // namespace
