// What the profiler costs, over the machine's OpenCL platform (PoCL), against
// the stack's own driver tier in the same run:
//   driver  the stack without the profiler (the driver tier)
//   off     the profiler's shim tier with every control off
//   host    host timing only
//   device  device timing only
//   all     the two enabling settings alone: host and device timing, the
//           timeline, error lines and leaks
// for cheap calls (clGetDeviceInfo, clSetKernelArg) and for empty-kernel
// launches followed by one clFinish. Prints the best of a few runs, the time
// added per call and the ratio to the driver tier.
//
//   kx_profiler_bench [--scale F] [--repeat R]
// bench/count_instructions.sh --profiler counts instructions per call under
// callgrind through the child mode:
//   kx_profiler_bench --child VARIANT --case info|setarg|launch --count N
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "bench_harness.h"

namespace {

struct Settings {
  double scale = 1.0;
  int repeat = 3;
  long count = 0;  // child mode: the calls of one case, run once
  std::string only_case;
  long calls(const std::string& what) const {
    if (count) return count;
    if (what == "info") return long(100'000 * scale);
    if (what == "setarg") return long(1'000'000 * scale);
    return long(20'000 * scale);
  }
};

const std::vector<std::string> kVariants = {"driver", "off", "host", "device", "all"};
const std::vector<std::string> kCases = {"info", "setarg", "launch"};

// The properties of a variant; the reports go to `folder`.
std::string properties_of(const std::string& variant, const std::string& folder) {
  if (variant == "driver") return "";
  std::filesystem::create_directories(folder);
  std::string p = "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder +
                  ",debug.dvk.log_file=" + folder + "/log";
  auto off = [&](std::initializer_list<const char*> controls) {
    for (const char* c : controls) p += std::string(",debug.cl.profiler.") + c + "=0";
  };
  if (variant == "off") off({"host_timing", "device_timing", "timeline", "errors", "leaks"});
  if (variant == "host") off({"device_timing", "timeline", "errors", "leaks"});
  if (variant == "device") off({"host_timing", "timeline", "errors", "leaks"});
  return p;
}

void check(cl_int status, const char* what) {
  if (status == CL_SUCCESS) return;
  std::fprintf(stderr, "%s: %d\n", what, status);
  std::exit(3);
}

// The measured calls, apart so that callgrind counts them alone
// (--toggle-collect). Returns the seconds they took.
[[gnu::noinline]] double measured_loop(const std::string& what, long n, cl_device_id device, cl_kernel kernel,
                                       cl_command_queue queue, decltype(&clGetDeviceInfo) get_device_info,
                                       decltype(&clSetKernelArg) set_kernel_arg,
                                       decltype(&clEnqueueNDRangeKernel) enqueue, decltype(&clFinish) finish) {
  size_t one = 1;
  int k = 0;
  double start = kx_bench::now();
  if (what == "info") {
    char name[256];
    for (long i = 0; i < n; ++i) get_device_info(device, CL_DEVICE_NAME, sizeof name, name, nullptr);
  } else if (what == "setarg") {
    for (long i = 0; i < n; ++i) set_kernel_arg(kernel, 0, sizeof k, &k);
  } else {
    for (long i = 0; i < n; ++i) enqueue(queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr);
    check(finish(queue), "clFinish");
  }
  return kx_bench::now() - start;
}

int child(const std::string& variant, const Settings& s) {
  std::string folder = std::filesystem::temp_directory_path() / ("kx_profiler_bench." + std::to_string(getpid()));
  setenv("OPENCLWRAPPER_VENDOR_ROOT", KX_BENCH_VENDOR_ROOT, 1);
  setenv("OPENCLWRAPPER_PROPERTIES", properties_of(variant, folder).c_str(), 1);
  void* library = kx_bench::open_library(KX_BENCH_LIBRARY);
#define KX_BENCH_FUNCTION(name) auto name = kx_bench::symbol<decltype(::name)>(library, #name)
  KX_BENCH_FUNCTION(clGetPlatformIDs);
  KX_BENCH_FUNCTION(clGetDeviceIDs);
  KX_BENCH_FUNCTION(clGetDeviceInfo);
  KX_BENCH_FUNCTION(clCreateContext);
  KX_BENCH_FUNCTION(clCreateCommandQueue);
  KX_BENCH_FUNCTION(clCreateProgramWithSource);
  KX_BENCH_FUNCTION(clBuildProgram);
  KX_BENCH_FUNCTION(clCreateKernel);
  KX_BENCH_FUNCTION(clSetKernelArg);
  KX_BENCH_FUNCTION(clEnqueueNDRangeKernel);
  KX_BENCH_FUNCTION(clFinish);

  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  check(clGetPlatformIDs(1, &platform, nullptr), "clGetPlatformIDs");
  check(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), "clGetDeviceIDs");
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
  check(status, "clCreateContext");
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
  check(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr), "launch");
  check(clFinish(queue), "clFinish");

  auto run = [&](const std::string& what) {
    return measured_loop(what, s.calls(what), device, kernel, queue, clGetDeviceInfo, clSetKernelArg,
                         clEnqueueNDRangeKernel, clFinish);
  };
  for (const std::string& what : kCases) {
    if (!s.only_case.empty() && what != s.only_case) continue;
    double best = s.count ? run(what) : kx_bench::best_of(s.repeat, [&] { return run(what); });
    std::printf("%s %.9g\n", what.c_str(), best);
  }
  std::fflush(stdout);
  // The reports are written at exit, into a folder removed by the parent.
  std::printf("folder %s\n", folder.c_str());
  return 0;
}

int compare(const Settings& s) {
  std::map<std::string, std::map<std::string, double>> seconds;
  for (const auto& variant : kVariants) {
    std::istringstream lines(kx_bench::run_child(
        {"--child", variant, "--scale", std::to_string(s.scale), "--repeat", std::to_string(s.repeat)}));
    std::string what, value;
    while (lines >> what >> value) {
      if (what == "folder") std::filesystem::remove_all(value);
      else seconds[variant][what] = std::stod(value);
    }
    if (seconds[variant].empty()) {
      std::printf("the %s run failed\n", variant.c_str());
      return 1;
    }
  }
  std::printf("best of %d; ns per call, ns added to the driver tier's, and time as a multiple of its\n\n", s.repeat);
  std::printf("%-28s %10s", "", "driver");
  for (std::size_t v = 1; v < kVariants.size(); ++v) std::printf(" %28s", kVariants[v].c_str());
  std::printf("\n");
  const std::map<std::string, std::string> labels = {
      {"info", "clGetDeviceInfo"}, {"setarg", "clSetKernelArg"}, {"launch", "empty launch (+clFinish)"}};
  for (const std::string& what : kCases) {
    double n = double(s.calls(what));
    double driver = seconds["driver"][what] * 1e9 / n;
    std::printf("%-28s %10.1f", (labels.at(what) + " x" + std::to_string(long(n))).c_str(), driver);
    for (std::size_t v = 1; v < kVariants.size(); ++v) {
      double mine = seconds[kVariants[v]][what] * 1e9 / n;
      char cell[64];
      std::snprintf(cell, sizeof cell, "%9.1f %+8.1f (x%5.2f)", mine, mine - driver, mine / driver);
      std::printf(" %28s", cell);
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string variant;
  bool known = kx_bench::read_options(argc, argv, [&](const std::string& option, const std::string& value) {
    if (option == "--scale") s.scale = std::stod(value);
    else if (option == "--repeat") s.repeat = std::stoi(value);
    else if (option == "--child") variant = value;
    else if (option == "--case") s.only_case = value;
    else if (option == "--count") s.count = std::stol(value);
    else return false;
    return true;
  });
  if (!known) return 2;
  return variant.empty() ? compare(s) : child(variant, s);
}
