// The call log (calls.txt) of real programs through the whole stack: each
// kind of argument decoded, the buffered file against the line-at-once one,
// threads whose lines never mix, and a thread's lines written when it ends.
// Each run is one program in a child process of its own, under a timeout.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

using kx_test::lines_of;
using kx_test::read_text;

// A line with every address shown as "0x" (they differ between runs).
std::string without_addresses(const std::string& line) {
  std::string kept;
  for (std::size_t i = 0; i < line.size(); ++i) {
    kept += line[i];
    if (line[i] == 'x' && i > 0 && line[i - 1] == '0')
      while (i + 1 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1]))) ++i;
  }
  return kept;
}

struct LogRun {
  fs::path folder;
  std::string ended, findings;
  std::string calls() const { return read_text(folder / "out" / "calls.txt"); }
};

// Runs `program(calls.txt's path)` profiled with the call log on and `controls`.
LogRun run_with(const std::function<std::string(const fs::path&)>& program, const std::string& controls = "") {
  char pattern[] = "/tmp/kx-calls-XXXXXX";
  LogRun run{mkdtemp(pattern), "", ""};
  std::string properties = "debug.dvk.log_file=" + (run.folder / "log").string() +
                           ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.call_log=1,"
                           "debug.cl.profiler.output_dir=" +
                           (run.folder / "out").string() + controls;
  run.ended = kx_test::how_child_ends(
      [&] {
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        std::ofstream(run.folder / "findings") << program(run.folder / "out" / "calls.txt");
      },
      120);
  run.findings = read_text(run.folder / "findings");
  return run;
}

void remove_unless_failed(const LogRun& run) {
  std::error_code ignored;
  if (!::testing::Test::HasFailure()) fs::remove_all(run.folder, ignored);
}

// Build options longer than a line shows, with a two-byte character: an
// include folder that need not exist.
const char* const kOptions = "-I/tmp/\xc3\xa9 -DA=1 -DA=1 -DA=1 -DA=1 -DA=1 -DA=1 -DA=1 -DA=1 -DA=1 -DA=1 -DA=1 -DA=1";

TEST(CallLog, EachKindOfArgumentIsShownByWhatItIs) {
  KX_REQUIRE_DEVICE();
  LogRun run = run_with([](const fs::path&) {
    kx_test::Device d;
    if (!kx_test::first_device(&d)) return std::string("no device");
    cl_int status;
    char name[256];
    clGetDeviceInfo(d.device, CL_DEVICE_NAME, sizeof name, name, nullptr);
    cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
    cl_command_queue queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
    const char* source = "kernel void twice(global int* data) { data[get_global_id(0)] *= 2; }";
    cl_program program = clCreateProgramWithSource(context, 1, &source, nullptr, &status);
    // Options longer than a line shows, with a two-byte character at the cut.
    if (clBuildProgram(program, 1, &d.device, kOptions, nullptr, nullptr) != CL_SUCCESS) return std::string("build");
    cl_kernel kernel = clCreateKernel(program, "twice", &status);
    clCreateKernel(program, "no_such_kernel", &status);  // fails: its name is not read
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, 4096, nullptr, &status);
    clSetKernelArg(kernel, 0, sizeof buffer, &buffer);
    int data[16] = {};
    clEnqueueWriteBuffer(queue, buffer, CL_TRUE, 0, sizeof data, data, 0, nullptr, nullptr);
    size_t offset[2] = {0, 0}, global[2] = {64, 2}, local[2] = {8, 1};
    clEnqueueNDRangeKernel(queue, kernel, 2, offset, global, local, 0, nullptr, nullptr);
    clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, global, nullptr, 0, nullptr, nullptr);
    clFinish(queue);
    clReleaseMemObject(buffer);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
    return std::string();
  });
  ASSERT_EQ(run.ended, "exit 0");
  ASSERT_EQ(run.findings, "");
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(run.calls())) lines.push_back(without_addresses(line));
  // The options as far as a line shows them (64 bytes), the two-byte
  // character whole.
  const std::string shown_options = " clBuildProgram(program=0x, num_devices=1, device_list=0x, options=\"" +
                                    std::string(kOptions, 64) + "\"..., pfn_notify=NULL, user_data=NULL)";
  struct Case {
    const char* kind;
    const char* shown;
  };
  const Case cases[] = {
      {"a named constant, a size, a null pointer",
       " clGetDeviceInfo(device=0x, param_name=CL_DEVICE_NAME, param_value_size=256, param_value=0x, "
       "param_value_size_ret=NULL) -> CL_SUCCESS in "},
      {"a set of flags, a returned handle",
       " clCreateBuffer(context=0x, flags=CL_MEM_READ_WRITE|CL_MEM_ALLOC_HOST_PTR, size=4096, host_ptr=NULL, "
       "errcode_ret=0x) -> 0x CL_SUCCESS in "},
      {"a boolean",
       " clEnqueueWriteBuffer(command_queue=0x, buffer=0x, blocking_write=CL_TRUE, offset=0, size=64, ptr=0x, "
       "num_events_in_wait_list=0, event_wait_list=NULL, event=NULL) -> CL_SUCCESS in "},
      {"a string",
       " clCreateKernel(program=0x, kernel_name=\"twice\", errcode_ret=0x) kernel twice -> 0x CL_SUCCESS in "},
      {"a string of a failed call, not read",
       " clCreateKernel(program=0x, kernel_name=0x, errcode_ret=0x) -> NULL CL_INVALID_KERNEL_NAME in "},
      {"a launch's work sizes",
       " clEnqueueNDRangeKernel(command_queue=0x, kernel=0x, work_dim=2, global_work_offset=0x, global_work_size=0x, "
       "local_work_size=0x, num_events_in_wait_list=0, event_wait_list=NULL, event=NULL) kernel twice global [64, 2] "
       "local [8, 1] offset [0, 0] -> CL_SUCCESS in "},
      {"a launch with the local size left to the driver",
       " clEnqueueNDRangeKernel(command_queue=0x, kernel=0x, work_dim=1, global_work_offset=NULL, global_work_size=0x, "
       "local_work_size=NULL, num_events_in_wait_list=0, event_wait_list=NULL, event=NULL) kernel twice global [64] "
       "local auto -> CL_SUCCESS in "},
      {"a long string, cut", shown_options.c_str()},
  };
  for (const Case& c : cases) {
    bool found = false;
    for (const std::string& line : lines) found = found || line.find(c.shown) != std::string::npos;
    EXPECT_TRUE(found) << c.kind << ": " << c.shown << "\n" << run.calls();
  }
  // Every line: start in microseconds, thread, call, result, duration.
  for (const std::string& line : lines) {
    std::istringstream words(line);
    double start = -1;
    long tid = 0;
    std::string call;
    words >> start >> tid >> call;
    EXPECT_TRUE(start >= 0 && tid > 0 && call.rfind("cl", 0) == 0 && line.size() > 3 &&
                line.compare(line.size() - 3, 3, " us") == 0)
        << line;
  }
  remove_unless_failed(run);
}

// clGetDeviceInfo `calls` times; returns calls.txt's lines of this thread's id.
void query(int calls) {
  kx_test::Device d;
  if (!kx_test::first_device(&d)) return;
  char name[256];
  for (int i = 0; i < calls; ++i) clGetDeviceInfo(d.device, CL_DEVICE_NAME, sizeof name, name, nullptr);
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& line : lines_of(text)) n += line.find(part) != std::string::npos;
  return n;
}

TEST(CallLog, BufferedLinesWaitForTheEndWhileLineAtOnceWritesEachAtOnce) {
  KX_REQUIRE_DEVICE();
  // 20 calls fill no buffer: buffered, the file is still empty before the
  // end; with call_log_flush every line is there at once. At the end both
  // files hold them all.
  struct Mode {
    const char* controls;
    std::size_t before_the_end;
  };
  for (Mode mode : {Mode{"", 0}, Mode{",debug.cl.profiler.call_log_flush=1", 20}}) {
    LogRun run = run_with(
        [&](const fs::path& calls) {
          kx_test::Device d;
          if (!kx_test::first_device(&d)) return std::string("no device");
          query(20);
          std::size_t seen = lines_with(read_text(calls), " clGetDeviceInfo(device=0x");
          // The first_device calls of query() add one clGetPlatformIDs and one clGetDeviceIDs.
          return seen == mode.before_the_end ? std::string() : "before the end: " + std::to_string(seen) + " lines\n";
        },
        mode.controls);
    EXPECT_EQ(run.ended, "exit 0") << mode.controls;
    EXPECT_EQ(run.findings, "") << mode.controls;
    EXPECT_EQ(lines_with(run.calls(), " clGetDeviceInfo(device=0x"), 20u) << mode.controls;
    remove_unless_failed(run);
  }
}

TEST(CallLog, ThreadsLinesNeverMixAndAThreadThatEndsWritesItsOwn) {
  KX_REQUIRE_DEVICE();
  // Eight threads at once, each filling its buffer several times over.
  constexpr int kThreads = 8, kCalls = 3000;
  LogRun run = run_with([](const fs::path& calls) {
    kx_test::Device d;
    if (!kx_test::first_device(&d)) return std::string("no device");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { query(kCalls); });
    for (std::thread& t : threads) t.join();
    // The threads have ended: every one of their lines is in the file now,
    // before the end of the run.
    std::size_t seen = lines_with(read_text(calls), " clGetDeviceInfo(device=0x");
    if (seen != std::size_t(kThreads) * kCalls) return "after the threads ended: " + std::to_string(seen) + " lines\n";
    return std::string();
  });
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  std::map<long, int> per_thread;
  std::size_t malformed = 0;
  for (const std::string& line : lines_of(run.calls())) {
    std::istringstream words(line);
    double start = -1;
    long tid = 0;
    std::string call;
    words >> start >> tid >> call;
    bool whole = start >= 0 && tid > 0 && call.rfind("cl", 0) == 0 && line.size() > 3 &&
                 line.compare(line.size() - 3, 3, " us") == 0 && line.find(" us", 0) == line.size() - 3;
    malformed += !whole;
    if (whole && call.rfind("clGetDeviceInfo(", 0) == 0) ++per_thread[tid];
  }
  EXPECT_EQ(malformed, 0u);
  std::size_t full = 0;
  for (auto& [tid, n] : per_thread) full += n == kCalls;
  EXPECT_EQ(full, std::size_t(kThreads)) << per_thread.size() << " threads with lines";
  remove_unless_failed(run);
}

}  // namespace
