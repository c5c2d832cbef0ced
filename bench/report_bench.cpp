// What the profiler's HTML report costs at the end of a long run, over the
// machine's OpenCL platform (PoCL): a child makes N empty-kernel launches
// (300,000 by default) with the controls at their defaults (every call and
// command counted and streamed to the trace), notes the time at the end of
// main and exits, when the profiler writes its reports; the parent takes
// the time to the child's exit. The page is written last, right after
// leaks.txt, so the time from the leak report's write to the page's (their
// modification times) is the time to make and write report.html, which the
// exit's own variation (the platform's teardown) would hide; file times
// advance in the kernel's clock ticks (a few milliseconds), so that is its
// resolution. Its size is printed beside the trace's (trace.pftrace).
//
//   kx_report_bench [--launches N] [--repeat R]
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "bench_harness.h"
#include "bench_opencl.h"

namespace {

using kx_bench::check;

namespace fs = std::filesystem;

int child(long launches, const std::string& folder) {
  std::string properties = "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder +
                           ",debug.dvk.log_file=" + folder + "/log";
  setenv("OPENCLWRAPPER_VENDOR_ROOT", KX_BENCH_VENDOR_ROOT, 1);
  setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
  void* library = kx_bench::open_library(KX_BENCH_LIBRARY);
#define KX_BENCH_FUNCTION(name) auto name = kx_bench::symbol<decltype(::name)>(library, #name)
  KX_BENCH_FUNCTION(clCreateCommandQueue);
  KX_BENCH_FUNCTION(clCreateProgramWithSource);
  KX_BENCH_FUNCTION(clBuildProgram);
  KX_BENCH_FUNCTION(clCreateKernel);
  KX_BENCH_FUNCTION(clSetKernelArg);
  KX_BENCH_FUNCTION(clEnqueueNDRangeKernel);
  KX_BENCH_FUNCTION(clFinish);

  auto [device, context] = kx_bench::first_context(library);
  cl_int status;
  const char* source = "kernel void empty(int k) {}";
  cl_program program = clCreateProgramWithSource(context, 1, &source, nullptr, &status);
  check(clBuildProgram(program, 1, &device, "", nullptr, nullptr), "clBuildProgram");
  cl_command_queue queue = clCreateCommandQueue(context, device, 0, &status);
  check(status, "clCreateCommandQueue");
  cl_kernel kernel = clCreateKernel(program, "empty", &status);
  check(status, "clCreateKernel");
  int k = 0;
  check(clSetKernelArg(kernel, 0, sizeof k, &k), "clSetKernelArg");
  size_t one = 1;
  for (long i = 0; i < launches; ++i) {
    check(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr), "launch");
    if (i % 4096 == 4095) check(clFinish(queue), "clFinish");  // a bounded queue, as a real program keeps
  }
  check(clFinish(queue), "clFinish");
  std::printf("end %.9f\n", kx_bench::now());
  std::fflush(stdout);
  return 0;  // the reports are written at exit
}

struct Run {
  double exit_seconds = 1e300, html_seconds = 1e300;
  std::uintmax_t html_bytes = 0, trace_bytes = 0;
};

double modified(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) * 1e-9;
}

bool run_once(long launches, Run* run) {
  fs::path folder = fs::temp_directory_path() / ("kx_report_bench." + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::istringstream lines(
      kx_bench::run_child({"--child", "html", "--launches", std::to_string(launches), "--folder", folder}));
  double exited = kx_bench::now();
  std::string word;
  double end = 0;
  lines >> word >> end;
  std::error_code ignored;
  fs::path page = folder / "report.html", leaks = folder / "leaks.txt", trace = folder / "trace.pftrace";
  bool ok = word == "end" && fs::exists(page) && fs::exists(leaks) && fs::exists(trace);
  if (ok) {
    run->exit_seconds = exited - end;
    run->html_seconds = modified(page) - modified(leaks);
    run->html_bytes = fs::file_size(page, ignored);
    run->trace_bytes = fs::file_size(trace, ignored);
  }
  fs::remove_all(folder, ignored);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long launches = 300'000;
  int repeat = 3;
  std::string variant, folder;
  bool known = kx_bench::read_options(argc, argv, [&](const std::string& option, const std::string& value) {
    if (option == "--launches") launches = std::stol(value);
    else if (option == "--repeat") repeat = std::stoi(value);
    else if (option == "--child") variant = value;
    else if (option == "--folder") folder = value;
    else return false;
    return true;
  });
  if (!known) return 2;
  if (!variant.empty()) return child(launches, folder);

  Run best;
  for (int i = 0; i < repeat; ++i) {
    Run run;
    if (!run_once(launches, &run)) {
      std::printf("a run failed\n");
      return 1;
    }
    best.exit_seconds = std::min(best.exit_seconds, run.exit_seconds);
    if (run.html_seconds < best.html_seconds) best.html_seconds = run.html_seconds, best.html_bytes = run.html_bytes;
    best.trace_bytes = run.trace_bytes;
  }
  std::printf("%ld launches, every call and command counted and on the trace; best of %d\n", launches, repeat);
  std::printf("exit, every report written: %8.1f ms\n", best.exit_seconds * 1e3);
  std::printf(
      "report.html made and written: %6.1f ms (file times, a few ms resolution), %.3f MB (trace.pftrace %.1f MB)\n",
      best.html_seconds * 1e3, double(best.html_bytes) / 1e6, double(best.trace_bytes) / 1e6);
  return 0;
}
