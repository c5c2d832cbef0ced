// A program for bench/count_page_instructions.sh: Q command queues over
// the machine's OpenCL platform (PoCL), each given four small fills and
// finished, then the exit, at which the profiler (on, at its defaults, its
// reports in the given folder) writes report.html with a strip and a
// utilisation row per queue.
//
//   kx_page_bench --queues Q --folder F [--library L --vendor-root R]
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>

#include <string>

#include "bench_harness.h"
#include "bench_opencl.h"

namespace {

using kx_bench::check;

}  // namespace

int main(int argc, char** argv) {
  long queues = 1;
  std::string folder, library = KX_BENCH_LIBRARY, vendor_root = KX_BENCH_VENDOR_ROOT;
  bool known = kx_bench::read_options(argc, argv, [&](const std::string& option, const std::string& value) {
    if (option == "--queues") queues = std::stol(value);
    else if (option == "--folder") folder = value;
    else if (option == "--library") library = value;
    else if (option == "--vendor-root") vendor_root = value;
    else return false;
    return true;
  });
  if (!known || folder.empty() || queues < 1) {
    std::fprintf(stderr, "usage: %s --queues Q --folder F [--library L --vendor-root R]\n", argv[0]);
    return 2;
  }
  std::string properties = "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder +
                           ",debug.dvk.log_file=" + folder + "/log";
  setenv("OPENCLWRAPPER_VENDOR_ROOT", vendor_root.c_str(), 1);
  setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
  void* opened = kx_bench::open_library(library.c_str());
#define KX_BENCH_FUNCTION(name) auto name = kx_bench::symbol<decltype(::name)>(opened, #name)
  KX_BENCH_FUNCTION(clCreateBuffer);
  KX_BENCH_FUNCTION(clCreateCommandQueueWithProperties);
  KX_BENCH_FUNCTION(clEnqueueFillBuffer);
  KX_BENCH_FUNCTION(clFinish);
  KX_BENCH_FUNCTION(clReleaseCommandQueue);
  KX_BENCH_FUNCTION(clReleaseMemObject);
  KX_BENCH_FUNCTION(clReleaseContext);
  auto [device, context] = kx_bench::first_context(opened);
  cl_int status;
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, &status);
  check(status, "clCreateBuffer");
  const int value = 7;
  for (long q = 0; q < queues; ++q) {
    cl_command_queue queue = clCreateCommandQueueWithProperties(context, device, nullptr, &status);
    check(status, "clCreateCommandQueueWithProperties");
    for (int k = 0; k < 4; ++k)
      check(clEnqueueFillBuffer(queue, buffer, &value, sizeof value, 0, 4096, 0, nullptr, nullptr),
            "clEnqueueFillBuffer");
    check(clFinish(queue), "clFinish");
    clReleaseCommandQueue(queue);
  }
  clReleaseMemObject(buffer);
  clReleaseContext(context);
  return 0;  // the reports are written at exit
}
