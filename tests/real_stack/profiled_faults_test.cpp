// Programs that run without the profiler and must run the same with it:
// objects released while the profiler still holds events on them, failed
// calls whose pointers were never checked, and what the call log and the
// leak report claim. Each program runs in a child (the stack's state is
// process-global), under a timeout that fails the case instead of hanging.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

using kx_test::read_text;

// One program in a child, with the profiler on (its reports and the log in
// a fresh folder) or off; what it found wrong itself goes to "findings".
struct ProgramRun {
  fs::path folder;
  std::string ended, findings;
  ~ProgramRun() {
    std::error_code ignored;
    if (!folder.empty() && !::testing::Test::HasFailure()) fs::remove_all(folder, ignored);  // kept to look at
  }
  std::string log() const { return read_text(folder / "log"); }
  std::string report(const char* name) const { return read_text(folder / name); }
};

void run(ProgramRun& r, const std::function<std::string()>& program, bool profiler = true,
         const std::string& extra = "") {
  char pattern[] = "/tmp/kx-faults-XXXXXX";
  r.folder = mkdtemp(pattern);
  std::string properties = "debug.dvk.log_file=" + (r.folder / "log").string();
  if (profiler)
    properties += ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + r.folder.string();
  if (!extra.empty()) properties += "," + extra;
  r.ended = kx_test::how_child_ends(
      [&] {
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        std::string findings = program();
        std::ofstream(r.folder / "findings") << findings;
      },
      120);
  r.findings = read_text(r.folder / "findings");
}

const char* kSource = "kernel void add(global int* data, int k) { data[get_global_id(0)] += k; }\n";

// A blocking read without an event on a queue of a sub-device, then the
// queue, its context and the sub-device released, then a wait on a new
// queue: the profiler's own event of the read must be gone before the
// program's releases free what it depends on.
std::string released_sub_device() {
  kx_test::Device d;
  if (!kx_test::first_device(&d)) return "no device";
  cl_device_partition_property one_unit[] = {CL_DEVICE_PARTITION_BY_COUNTS, 1, CL_DEVICE_PARTITION_BY_COUNTS_LIST_END,
                                             0};
  cl_device_id sub = nullptr;
  cl_uint made = 0;
  if (clCreateSubDevices(d.device, one_unit, 1, &sub, &made) != CL_SUCCESS || made != 1) return "no sub-devices";
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &sub, nullptr, nullptr, &status);
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, sub, nullptr, &status);
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &status);
  int data[16];
  std::string findings;
  if (clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, sizeof data, data, 0, nullptr, nullptr) != CL_SUCCESS)
    findings += "read failed\n";
  // The platform's worker lets go of the read's command a moment after the
  // read returns; a sub-device released within that moment can fault in
  // the platform, with the profiler or without it. This program leaves it
  // that moment, so that what is tested is the profiler's own hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Whether the context is gone at its release, as the program sees it.
  static bool destroyed = false;
  clSetContextDestructorCallback(
      context, [](cl_context, void*) { destroyed = true; }, nullptr);
  clReleaseMemObject(buffer);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
  findings += destroyed ? "context destroyed at its release\n" : "context kept after its release\n";
  clReleaseDevice(sub);
  cl_context other = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
  cl_command_queue next = clCreateCommandQueueWithProperties(other, d.device, nullptr, &status);
  if (clFinish(next) != CL_SUCCESS) findings += "finish failed\n";
  clReleaseCommandQueue(next);
  clReleaseContext(other);
  return findings;
}

// Device timing alone keeps no counts (the leak report's), so that retains
// and releases take the lean shim; a release that takes queues with it
// must still let go of the profiler's events first.
const char* const kDeviceTimingAlone =
    "debug.cl.profiler.host_timing=0,debug.cl.profiler.timeline=0,debug.cl.profiler.errors=0,"
    "debug.cl.profiler.leaks=0";

TEST(ProfiledFaults, ASubDevicesQueueAndContextReleasedBeforeTheProfilerReadsItsEvent) {
  KX_REQUIRE_DEVICE();
  ProgramRun without;
  run(without, released_sub_device, false);
  if (without.findings == "no sub-devices") GTEST_SKIP() << "the device cannot be partitioned";
  ASSERT_EQ(without.ended, "exit 0");

  for (const char* controls : {"", kDeviceTimingAlone}) {
    SCOPED_TRACE(controls);
    ProgramRun with;
    run(with, released_sub_device, true, controls);
    ASSERT_EQ(with.ended, "exit 0") << with.log();
    // The same results, and the context's destructor callback at the same
    // point: the profiler retains none of the program's objects.
    EXPECT_EQ(with.findings, without.findings);
    // The read had completed when its queue went: it was read then.
    std::string device = with.report("device_timing.txt");
    EXPECT_NE(device.find("\nReadBuffer "), std::string::npos) << device;
  }
}

// A failed launch whose arguments the driver refused before looking at
// them: a kernel handle and work sizes that point at nothing. The program
// gets the driver's answer, as without the profiler, and the error line
// shows the addresses.
std::string failed_launches() {
  cl_platform_id platform = nullptr;
  if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) return "no platform";
  size_t one = 1;
  auto* nowhere = reinterpret_cast<const size_t*>(std::uintptr_t(0x18));
  std::string findings;
  cl_int bogus_kernel = clEnqueueNDRangeKernel(nullptr, reinterpret_cast<cl_kernel>(std::uintptr_t(0x10)), 1, nullptr,
                                               &one, nullptr, 0, nullptr, nullptr);
  cl_int bogus_sizes = clEnqueueNDRangeKernel(nullptr, nullptr, 2, nullptr, nowhere, nowhere, 0, nullptr, nullptr);
  for (cl_int result : {bogus_kernel, bogus_sizes})
    if (result != CL_INVALID_COMMAND_QUEUE) findings += "answered " + std::to_string(result) + "\n";
  return findings;
}

TEST(ProfiledFaults, AFailedCallsErrorLineReadsNothingItsArgumentsPointTo) {
  ProgramRun without;
  run(without, failed_launches, false);
  if (without.findings == "no platform") GTEST_SKIP() << "no OpenCL platform for this architecture";
  ASSERT_EQ(without.ended, "exit 0");
  ASSERT_EQ(without.findings, "");

  ProgramRun with;
  run(with, failed_launches);
  ASSERT_EQ(with.ended, "exit 0") << with.log();
  EXPECT_EQ(with.findings, "");
  std::string log = with.log();
  auto line_of = [&](const std::string& start) {
    std::size_t at = log.find(start);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  // The kernel is not named (nobody checked the handle); the sizes that can
  // be read are shown, those that cannot are not.
  std::string bogus_kernel = line_of("clEnqueueNDRangeKernel: CL_INVALID_COMMAND_QUEUE (0x0, 0x10, 1, 0x0, 0x");
  ASSERT_NE(bogus_kernel, "") << log;
  EXPECT_EQ(bogus_kernel.find("kernel "), std::string::npos) << bogus_kernel;
  EXPECT_NE(bogus_kernel.find(", 0x0, 0, 0x0, 0x0) global [1]"), std::string::npos) << bogus_kernel;
  std::string bogus_sizes =
      line_of("clEnqueueNDRangeKernel: CL_INVALID_COMMAND_QUEUE (0x0, 0x0, 2, 0x0, 0x18, 0x18, 0, 0x0, 0x0)");
  ASSERT_NE(bogus_sizes, "") << log;
  EXPECT_EQ(bogus_sizes.find('['), std::string::npos) << "sizes that cannot be read were shown\n" << bogus_sizes;
}

// The number right after `prefix` in `text`, or -1.
double number_after(const std::string& text, const std::string& prefix) {
  std::size_t at = text.find(prefix);
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + prefix.size(), nullptr);
}

// The total of a function's row of host_timing.txt (name, calls, total), or -1.
double host_total(const std::string& report, const std::string& function) {
  std::size_t at = report.find("\n" + function + " ");
  if (at == std::string::npos) return -1;
  std::istringstream row(report.substr(at + 1));
  std::string name;
  double calls = 0, total = -1;
  row >> name >> calls >> total;
  return total;
}

TEST(ProfiledFaults, TheCallLogsDurationsAreTheHostReportsMicroseconds) {
  KX_REQUIRE_DEVICE();
  ProgramRun r;
  run(
      r,
      [] {
        kx_test::Device d;
        if (!kx_test::first_device(&d)) return std::string("no device");
        cl_int status;
        cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
        cl_program program = clCreateProgramWithSource(context, 1, &kSource, nullptr, &status);
        // A call long enough that ticks and microseconds differ plainly.
        if (clBuildProgram(program, 1, &d.device, nullptr, nullptr, nullptr) != CL_SUCCESS) return std::string("build");
        clReleaseProgram(program);
        clReleaseContext(context);
        return std::string();
      },
      true, "debug.cl.profiler.call_log=1");
  ASSERT_EQ(r.ended, "exit 0");
  ASSERT_EQ(r.findings, "");
  const std::string calls = r.report("calls.txt");
  const std::size_t build = calls.find(" clBuildProgram(");
  ASSERT_NE(build, std::string::npos) << calls;
  double logged = number_after(calls.substr(build), " -> CL_SUCCESS in ");
  double reported = host_total(r.report("host_timing.txt"), "clBuildProgram");
  ASSERT_GT(logged, 0) << calls;
  ASSERT_GT(reported, 0) << r.report("host_timing.txt");
  // The call log's rate is the counter's so far, the report's the whole
  // run's: the same up to the sampling of each.
  EXPECT_NEAR(logged, reported, 2 + reported / 50) << "call log " << logged << " us, host report " << reported << " us";
}

// Objects of a C++ global released by its destructor, which runs after the
// profiler's report at exit.
struct Global {
  cl_context context = nullptr;
  cl_mem buffer = nullptr;
  ~Global() {
    if (buffer) clReleaseMemObject(buffer);
    if (context) clReleaseContext(context);
  }
} g_objects;

// Objects of each kind a program holds, retained and released in turn:
// some let go of entirely, one of each kind still held at the end.
std::string retained_and_released() {
  kx_test::Device d;
  if (!kx_test::first_device(&d)) return "no device";
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
  cl_command_queue gone_queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
  cl_mem gone = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &status);
  cl_mem kept = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &status);
  cl_event user = clCreateUserEvent(context, &status);
  int data[16] = {};
  cl_event done = nullptr, held = nullptr;
  std::string findings;
  if (!queue || !gone_queue || !gone || !kept || !user ||
      clEnqueueWriteBuffer(queue, kept, CL_TRUE, 0, sizeof data, data, 0, nullptr, &done) != CL_SUCCESS ||
      clEnqueueWriteBuffer(queue, kept, CL_TRUE, 0, sizeof data, data, 0, nullptr, &held) != CL_SUCCESS)
    return "setup failed";
  clSetUserEventStatus(user, CL_COMPLETE);
  for (int i = 0; i < 2; ++i) {
    clRetainMemObject(gone), clRetainMemObject(kept), clRetainEvent(done), clRetainEvent(held);
    clRetainEvent(user), clRetainCommandQueue(gone_queue), clRetainContext(context);
  }
  for (int i = 0; i < 3; ++i)
    clReleaseMemObject(gone), clReleaseEvent(done), clReleaseEvent(user), clReleaseCommandQueue(gone_queue);
  for (int i = 0; i < 2; ++i) clReleaseMemObject(kept), clReleaseEvent(held), clReleaseContext(context);
  if (clFinish(queue) != CL_SUCCESS) findings += "finish failed\n";
  return findings;
}

// The rows of a leak report, "type creator count" each.
std::set<std::string> leak_rows(const std::string& text) {
  std::set<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string type, made_by, count;
    if (fields >> type >> made_by >> count && type.rfind("cl_", 0) == 0)
      rows.insert(type + " " + made_by + " " + count);
  }
  return rows;
}

TEST(ProfiledFaults, TheLeakReportFollowsEveryRetainAndReleaseWhateverElseIsOn) {
  KX_REQUIRE_DEVICE();
  const std::set<std::string> alive = {"cl_command_queue clCreateCommandQueueWithProperties 1",
                                       "cl_context clCreateContext 1", "cl_event clEnqueueWriteBuffer 1",
                                       "cl_mem clCreateBuffer 1"};
  const char* const controls[] = {
      "",  // every default: the timeline runs every call's full shim
      "debug.cl.profiler.host_timing=0,debug.cl.profiler.device_timing=0,debug.cl.profiler.timeline=0,"
      "debug.cl.profiler.errors=0,debug.cl.profiler.html_report=0",  // leaks alone: no commands kept
      "debug.cl.profiler.timeline=0,debug.cl.profiler.errors=0",     // with device timing: events the profiler holds
  };
  for (const char* c : controls) {
    SCOPED_TRACE(c);
    ProgramRun r;
    run(r, retained_and_released, true, c);
    ASSERT_EQ(r.ended, "exit 0") << r.log();
    ASSERT_EQ(r.findings, "");
    std::string text = r.report("leaks.txt");
    EXPECT_NE(text.find("Leaks: 4 objects alive when this report was made"), std::string::npos) << text;
    EXPECT_EQ(leak_rows(text), alive) << text;
  }
}

TEST(ProfiledFaults, TheLeakReportSaysWhatWasAliveWhenItWasMadeAndThatLaterReleasesAreNotSeen) {
  KX_REQUIRE_DEVICE();
  ProgramRun r;
  run(r, [] {
    kx_test::Device d;
    if (!kx_test::first_device(&d)) return std::string("no device");
    cl_int status;
    g_objects.context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
    g_objects.buffer = clCreateBuffer(g_objects.context, CL_MEM_READ_WRITE, 64, nullptr, &status);
    return std::string(g_objects.buffer ? "" : "no buffer");
  });
  ASSERT_EQ(r.ended, "exit 0");
  ASSERT_EQ(r.findings, "");
  std::string text = r.report("leaks.txt");
  EXPECT_NE(text.find("Leaks: 2 objects alive when this report was made"), std::string::npos) << text;
  EXPECT_NE(text.find("Releases made after this report (static destructors, later exit handlers) are not seen."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not released"), std::string::npos) << "a claim the report cannot back\n" << text;
}

}  // namespace
