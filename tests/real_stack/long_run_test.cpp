// A long run through the whole stack, counted whole: every launch in the
// kernel's row and timed, whatever the limits on what is kept one by one,
// and the streamed trace holding a slice for every host call and command,
// as an independent decoder reads it. A process killed without warning
// leaves a trace that decodes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"
#include "kx_trace_check.h"

namespace {

namespace fs = std::filesystem;
using kx_test::read_text;

const char* kSource = "kernel void empty(global int* data) { }\n";

// The launches of the run: without the profiler's limits in the way, these
// are far more than a thread's rings hold, so they must be taken while the
// program runs.
const long kLaunches = 60000 / KX_TEST_SLOWDOWN + 2000;

// A scratch folder of the case's own, removed unless the case failed.
struct Folder : kx_test::ScratchFolder {
  Folder() : ScratchFolder("long-run") {}
};

// `launches` empty launches, each taking an event the program releases,
// with a clFinish every 500; `progress` (if given) counts those made.
std::string launch(long launches, std::atomic<long>* progress = nullptr) {
  kx_test::Device d;
  if (!kx_test::first_device(&d)) return "no device";
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
  cl_program program = clCreateProgramWithSource(context, 1, &kSource, nullptr, &status);
  if (clBuildProgram(program, 1, &d.device, "", nullptr, nullptr) != CL_SUCCESS) return "build failed";
  cl_kernel kernel = clCreateKernel(program, "empty", &status);
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &status);
  clSetKernelArg(kernel, 0, sizeof buffer, &buffer);
  const size_t global = 1;
  long failed = 0;
  for (long i = 0; i < launches; ++i) {
    cl_event event = nullptr;
    failed += clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, &event) != CL_SUCCESS;
    clReleaseEvent(event);
    if (i % 500 == 499) clFinish(queue);
    if (progress) progress->store(i + 1, std::memory_order_relaxed);
  }
  clFinish(queue);
  clReleaseMemObject(buffer);
  clReleaseKernel(kernel);
  clReleaseProgram(program);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
  return failed ? std::to_string(failed) + " launches failed" : "";
}

std::string properties(const fs::path& folder, const std::string& extra = "") {
  return "debug.dvk.log_file=" + (folder / "log").string() +
         ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder.string() + extra;
}

// The row of `name` in the first table of `report` whose heading starts
// with `heading`: the fields by the heading's names.
std::map<std::string, std::string> row_of(const std::string& report, const std::string& heading,
                                          const std::string& name) {
  std::istringstream in(report);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.empty()) continue;
    if (line.rfind(heading + " ", 0) == 0 && names.empty()) {
      // "Exec total" and the like are two words: rejoin them by the known pairs.
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (i + 1 < f.size() && (f[i] == "Exec" || f[i] == "Wait")) {
          names.push_back(f[i] + " " + f[i + 1]);
          ++i;
        } else {
          names.push_back(f[i]);
        }
      }
      continue;
    }
    if (!names.empty() && f[0] == name && f.size() == names.size()) {
      std::map<std::string, std::string> row;
      for (std::size_t i = 0; i < f.size(); ++i) row[names[i]] = f[i];
      return row;
    }
  }
  return {};
}

// Host calls in the host report, over every function.
long host_calls(const std::string& report) {
  std::istringstream in(report);
  long calls = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("cl", 0) == 0) {
      std::istringstream fields(line);
      std::string name;
      long n = 0;
      if (fields >> name >> n) calls += n;
    }
  return calls;
}

TEST(LongRun, EveryLaunchIsCountedTimedAndOnTheTraceInBothForms) {
  KX_REQUIRE_DEVICE();
  for (bool json_form : {false, true}) {
    SCOPED_TRACE(json_form ? "timeline.json" : "trace.pftrace");
    Folder folder;
    // The per-thread limit on commands in flight is far below the run's
    // length: it bounds what waits, not what is counted.
    std::string settings = properties(folder.path, std::string(",debug.cl.profiler.device_commands=4096") +
                                                       (json_form ? ",debug.cl.profiler.timeline_json=1" : ""));
    std::string ended = kx_test::how_child_ends(
        [&] {
          setenv("OPENCLWRAPPER_PROPERTIES", settings.c_str(), 1);
          std::ofstream(folder.path / "findings") << launch(kLaunches);
        },
        300);
    ASSERT_EQ(ended, "exit 0") << read_text(folder.path / "log");
    EXPECT_EQ(read_text(folder.path / "findings"), "");

    std::string device = read_text(folder.path / "device_timing.txt");
    auto kernel = row_of(device, "Kernel", "empty");
    ASSERT_FALSE(kernel.empty()) << device;
    EXPECT_EQ(kernel["Count"], std::to_string(kLaunches)) << device;
    EXPECT_EQ(kernel["Untimed"], "0") << device;
    auto shape = row_of(device, "Name", "empty");
    EXPECT_EQ(shape["Count"], std::to_string(kLaunches)) << device;
    auto command = row_of(device, "Command", "NDRangeKernel");
    EXPECT_EQ(command["Count"], std::to_string(kLaunches)) << device;
    std::string log = read_text(folder.path / "log");
    EXPECT_NE(log.find("counted, not kept: nothing"), std::string::npos) << log;

    // The trace: a slice for every host call on the thread's track, and
    // for every command on the queue's.
    std::string host = read_text(folder.path / "host_timing.txt");
    kx_test::CheckedTrace trace =
        kx_test::check_trace(folder.path / (json_form ? "timeline.json" : "trace.pftrace"), json_form);
    ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
    EXPECT_EQ(trace.events("queue "), kLaunches) << trace.out;
    EXPECT_EQ(trace.sum("slices"), host_calls(host) + kLaunches) << trace.out << "\n" << host;
    EXPECT_EQ(trace.flows("ended"), kLaunches) << trace.out;
    EXPECT_EQ(trace.flows("open"), 0) << trace.out;
  }
}

// Killed without warning in the middle of its launches, a process leaves a
// trace that decodes and holds what it did until a moment before.
TEST(LongRun, AProcessKilledMidRunLeavesATraceThatDecodes) {
  KX_REQUIRE_DEVICE();
  Folder folder;
  std::string settings = properties(folder.path);
  int progress_pipe[2];
  ASSERT_EQ(pipe(progress_pipe), 0);
  pid_t child = fork();
  if (child == 0) {
    close(progress_pipe[0]);
    alarm(kx_test::deadline_seconds(300));
    setenv("OPENCLWRAPPER_PROPERTIES", settings.c_str(), 1);
    static std::atomic<long> made{0};
    std::thread([&] {
      // Tells the parent how many launches were made, every 100 ms.
      for (;;) {
        long n = made.load(std::memory_order_relaxed);
        if (write(progress_pipe[1], &n, sizeof n) != sizeof n) std::_Exit(4);
        usleep(100000);
      }
    }).detach();
    launch(100000000, &made);
    std::_Exit(0);
  }
  close(progress_pipe[1]);
  // Wait for the run to be well under way, note how far it got, and kill it
  // a few flushes later (the trace is flushed twice a second): two seconds
  // on, as long again on a configuration or a machine that runs slower,
  // where the profiler's threads take longer to catch up.
  long seen = 0, noted = 0;
  int reports = 0;
  const int reports_before_kill = int(20 * kx_test::time_factor());
  for (long n; read(progress_pipe[0], &n, sizeof n) == sizeof n;) {
    seen = n;
    if (!noted && seen >= 2000) noted = seen, reports = 0;
    if (noted && ++reports >= reports_before_kill) break;
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(progress_pipe[0]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ", seen " << seen;
  ASSERT_GT(noted, 0) << "the run never got under way: " << read_text(folder.path / "log");
  kx_test::CheckedTrace trace = kx_test::check_trace({folder.path / "trace.pftrace"}, false, true);
  ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
  EXPECT_GE(trace.events("queue "), noted) << "launches made before the kill's wait\n" << trace.out;
}

}  // namespace
