// What the log gets at the end of a real program: by default a short
// summary whose figures are the report files' (the top kernels and functions
// in the files' order, the folder in full) and none of the tables; with
// log_tables the whole tables too, line for line as in the files. Each run is
// a program in a child process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

using kx_test::lines_of;
using kx_test::read_text;

// Seven kernels of clearly different work, so that the top five are a
// choice; each run a few times, and one failing call.
std::string program() {
  kx_test::Device d;
  if (!kx_test::first_device(&d)) return "no device";
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
  std::string source;
  for (int k = 1; k <= 7; ++k) {
    char kernel[200];
    std::snprintf(kernel, sizeof kernel,
                  "kernel void k%d(global float* d) { float x = d[get_global_id(0)]; "
                  "for (int i = 0; i < %d; ++i) x = x * 0.999f + 0.5f; d[get_global_id(0)] = x; }\n",
                  k, k * k * 40);
    source += kernel;
  }
  const char* text = source.c_str();
  cl_program program = clCreateProgramWithSource(context, 1, &text, nullptr, &status);
  if (clBuildProgram(program, 1, &d.device, nullptr, nullptr, nullptr) != CL_SUCCESS) return "build failed";
  size_t n = 16384;
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, n * sizeof(float), nullptr, &status);
  for (int k = 1; k <= 7; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "k%d", k);
    cl_kernel kernel = clCreateKernel(program, name, &status);
    clSetKernelArg(kernel, 0, sizeof buffer, &buffer);
    for (int r = 0; r < 3; ++r) clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &n, nullptr, 0, nullptr, nullptr);
    clFinish(queue);
    clReleaseKernel(kernel);
  }
  clReleaseMemObject(buffer);
  clReleaseProgram(program);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
  return "";
}

struct SummaryRun {
  fs::path folder;
  std::string log;
};

SummaryRun run_with(const std::string& controls) {
  char pattern[] = "/tmp/kx-summary-XXXXXX";
  SummaryRun run{mkdtemp(pattern), ""};
  // A relative report folder: the log names it in full all the same.
  std::string properties = "debug.dvk.log_file=" + (run.folder / "log").string() +
                           ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=out" + controls;
  std::string ended = kx_test::how_child_ends(
      [&] {
        if (chdir(run.folder.c_str()) != 0) std::_Exit(5);
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        std::ofstream(run.folder / "findings") << program();
      },
      120);
  EXPECT_EQ(ended, "exit 0");
  EXPECT_EQ(read_text(run.folder / "findings"), "");
  run.log = read_text(run.folder / "log");
  return run;
}

// The text after `marker` on the log's line that holds it, or "".
std::string after(const std::string& log, const std::string& marker) {
  std::size_t at = log.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return log.substr(at, log.find('\n', at) - at);
}

// The names in a summary line's "name N x T ms, ..." list.
std::vector<std::string> names_in(const std::string& list) {
  std::vector<std::string> names;
  std::istringstream in(list);
  for (std::string entry; std::getline(in, entry, ',');) {
    std::istringstream words(entry);
    std::string name;
    words >> name;
    names.push_back(name);
  }
  return names;
}

// A table's first column, in its rows' order, for rows between the line
// starting with `title` and the next empty line or title-like line.
std::vector<std::pair<std::string, double>> column(const std::string& text, const std::string& title, int field) {
  std::vector<std::pair<std::string, double>> rows;
  bool inside = false;
  int skip = 0;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind(title, 0) == 0) {
      inside = true, skip = 1;  // the heading
      continue;
    }
    if (!inside) continue;
    if (skip-- > 0) continue;
    std::istringstream words(line);
    std::string name;
    std::vector<double> numbers;
    words >> name;
    for (double v; words >> v;) numbers.push_back(v);
    if (int(numbers.size()) <= field) break;
    rows.push_back({name, numbers[std::size_t(field)]});
  }
  return rows;
}

TEST(LogSummary, ByDefaultTheLogSaysWhatTheFilesHoldInAFewLines) {
  KX_REQUIRE_DEVICE();
  SummaryRun run = run_with("");
  const fs::path out = fs::canonical(run.folder / "out");
  const std::string host = read_text(out / "host_timing.txt"), device = read_text(out / "device_timing.txt");

  // Kernels by device time (the file's execution totals), longest first.
  auto kernels = column(device, "Device timing by kernel", 1);
  ASSERT_EQ(kernels.size(), 7u) << device;
  std::stable_sort(kernels.begin(), kernels.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::vector<std::string> top_kernels;
  for (std::size_t i = 0; i < 5; ++i) top_kernels.push_back(kernels[i].first);
  EXPECT_EQ(names_in(after(run.log, "top kernels by device time: ")), top_kernels) << run.log;

  // Functions as the host report orders them (by total time).
  auto functions = column(host, "Host timing:", 1);
  ASSERT_GE(functions.size(), 5u) << host;
  std::vector<std::string> top_functions;
  for (std::size_t i = 0; i < 5; ++i) top_functions.push_back(functions[i].first);
  EXPECT_EQ(names_in(after(run.log, "top functions by host time: ")), top_functions) << run.log;

  // The totals: the host report's own first line's count, the 21 launches.
  std::string calls = after(host, "Host timing: ");
  std::string told = "; ";
  told.append(calls, 0, calls.find(" calls")).append(" calls of ");
  EXPECT_NE(after(run.log, "profile: ").find(told), std::string::npos) << told << "\n" << run.log;
  EXPECT_NE(after(run.log, "profile: ").find("21 device commands timed"), std::string::npos) << run.log;
  EXPECT_NE(after(run.log, "profile: ").find("; 0 objects not released"), std::string::npos) << run.log;
  EXPECT_EQ(after(run.log, "counted, not kept: "), "nothing") << run.log;
  EXPECT_EQ(after(run.log, "reports written to ").rfind(out.string() + ": host_timing.txt", 0), 0u) << run.log;
  // None of the tables.
  for (const char* heading : {"Host timing:", "Function ", "Device timing by", "Leaks:"})
    EXPECT_EQ(run.log.find(heading), std::string::npos) << heading << "\n" << run.log;
  std::error_code ignored;
  if (!HasFailure()) fs::remove_all(run.folder, ignored);
}

TEST(LogSummary, LogTablesPutsEveryLineOfTheTablesInTheLog) {
  KX_REQUIRE_DEVICE();
  SummaryRun run = run_with(",debug.cl.profiler.log_tables=1");
  const fs::path out = run.folder / "out";
  for (const char* file : {"host_timing.txt", "device_timing.txt", "leaks.txt"})
    for (const std::string& line : lines_of(read_text(out / file))) {
      std::string logged = " ";  // after the line head
      logged.append(line).append("\n");
      EXPECT_NE(run.log.find(logged), std::string::npos) << file << ": " << line;
    }
  EXPECT_NE(run.log.find("top kernels by device time: "), std::string::npos) << run.log;
  std::error_code ignored;
  if (!HasFailure()) fs::remove_all(run.folder, ignored);
}

}  // namespace
