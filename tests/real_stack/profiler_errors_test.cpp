// Error lines without the full shim: with the errors control on and nothing
// else that needs every call's full shim, the slots run a lean shim that
// only tests the result. Its error lines must say what the full shim's say.
// Each configuration is one program run in a child process of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

using kx_test::read_text;

// Calls that fail in each way an error line tells: a result returned, a
// result through errcode_ret left null by the program, a launch with its
// kernel and work sizes. Returns what went unexpectedly.
std::string failing_calls() {
  kx_test::Device d;
  if (!kx_test::first_device(&d)) return "no device";
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
  const char* source = "kernel void twice(global int* data) { data[get_global_id(0)] *= 2; }";
  cl_program program = clCreateProgramWithSource(context, 1, &source, nullptr, &status);
  if (clBuildProgram(program, 1, &d.device, nullptr, nullptr, nullptr) != CL_SUCCESS) return "build failed";
  cl_kernel kernel = clCreateKernel(program, "twice", &status);
  std::string findings;
  if (clCreateBuffer(context, CL_MEM_READ_WRITE, 0, nullptr, nullptr)) findings += "zero-size buffer made\n";
  if (clGetDeviceInfo(d.device, 0x7fff, 0, nullptr, nullptr) != CL_INVALID_VALUE) findings += "odd query answered\n";
  int k = 0;
  if (clSetKernelArg(kernel, 9, sizeof k, &k) != CL_INVALID_ARG_INDEX) findings += "argument 9 set\n";
  size_t sizes[4] = {8, 4, 2, 1};
  if (clEnqueueNDRangeKernel(queue, kernel, 4, nullptr, sizes, nullptr, 0, nullptr, nullptr) !=
      CL_INVALID_WORK_DIMENSION)
    findings += "four dimensions accepted\n";
  char name[256];
  if (clGetDeviceInfo(d.device, CL_DEVICE_NAME, sizeof name, name, nullptr) != CL_SUCCESS) findings += "no name\n";
  clFinish(queue);
  clReleaseKernel(kernel);
  clReleaseProgram(program);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
  return findings;
}

// The error lines of the log from the function's name on, addresses left
// out (they differ from run to run). (No std::regex: GCC 12 with the
// sanitizers warns inside its headers.)
std::set<std::string> error_lines(const std::string& log) {
  std::set<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find(": CL_");
    if (at == std::string::npos) continue;
    std::size_t name = line.rfind(" cl", at);
    if (name == std::string::npos) continue;
    std::string kept;
    for (std::size_t i = name + 1; i < line.size(); ++i) {
      kept += line[i];
      if (line[i] == 'x' && i > 0 && line[i - 1] == '0')
        while (i + 1 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1]))) ++i;
    }
    lines.insert(kept);
  }
  return lines;
}

// The log of one run of failing_calls with the profiler's controls `controls`.
std::string run_with(const std::string& controls) {
  char pattern[] = "/tmp/kx-errors-XXXXXX";
  fs::path folder = mkdtemp(pattern);
  std::string properties = "debug.dvk.log_file=" + (folder / "log").string() +
                           ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder.string() +
                           controls;
  std::string ended = kx_test::how_child_ends(
      [&] {
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        std::ofstream(folder / "findings") << failing_calls();
      },
      120);
  std::string findings = read_text(folder / "findings");
  std::string log = read_text(folder / "log");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  EXPECT_EQ(ended, "exit 0") << controls;
  EXPECT_EQ(findings, "") << controls;
  return log;
}

TEST(ProfilerErrors, TheLeanShimsErrorLinesAreTheFullShims) {
  KX_REQUIRE_DEVICE();
  const std::set<std::string> full = error_lines(run_with(""));
  // What each failure's line must show, whichever shim wrote it.
  for (const char* expected :
       {"clCreateBuffer: CL_INVALID_BUFFER_SIZE (", "clGetDeviceInfo: CL_INVALID_VALUE (",
        "clSetKernelArg: CL_INVALID_ARG_INDEX (", "clEnqueueNDRangeKernel: CL_INVALID_WORK_DIMENSION ("}) {
    bool found = false;
    for (const std::string& line : full) found = found || line.find(expected) == 0;
    EXPECT_TRUE(found) << expected;
  }
  bool launch_told = false;
  for (const std::string& line : full)
    launch_told = launch_told || (line.find("kernel twice") != std::string::npos &&
                                  line.find("global [8, 4, 2, ...]") != std::string::npos);
  EXPECT_TRUE(launch_told);
  EXPECT_EQ(full.size(), 4u);
  const char* lean[] = {
      ",debug.cl.profiler.device_timing=0,debug.cl.profiler.timeline=0,debug.cl.profiler.leaks=0",
      ",debug.cl.profiler.device_timing=0,debug.cl.profiler.timeline=0,debug.cl.profiler.leaks=0,"
      "debug.cl.profiler.host_timing=0,debug.cl.profiler.html_report=0",
  };
  for (const char* controls : lean) EXPECT_EQ(error_lines(run_with(controls)), full) << controls;
}

}  // namespace
