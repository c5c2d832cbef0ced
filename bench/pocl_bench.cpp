// Real work end to end over the machine's OpenCL platform (PoCL), through the
// system loader and through the stack, side by side:
//   info     clGetDeviceInfo(CL_DEVICE_NAME), many times on one thread
//   launch   launches of an empty one-item kernel on one queue, then clFinish
//   threads  1, 2, 4 and 8 threads, each looping launch + clFinish on its own
//            queue of one shared context
// Prints the best of a few runs and the stack's figure against the loader's.
//
//   kx_pocl_bench [--scale F] [--repeat R] [--library PATH --vendor-root DIR]
//                 [--baseline-library PATH --baseline-vendor-root DIR]
// A baseline (another build of the stack, say an older commit's) is measured
// in the same run, beside the stack.
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <map>
#include <sstream>

#include "bench_harness.h"
#include "bench_opencl.h"

namespace {

using kx_bench::check;

// The parent reads these from the command line and passes them on to its children, so both sides
// work out the same counts. With --scale 0.5 a run makes 50000 info calls, 10000 launches and 200
// launches per thread; the casts drop any fraction.
struct Settings {
  double scale = 1.0;  // multiplies every count
  int repeat = 3;
  std::string library = KX_BENCH_LIBRARY;
  std::string vendor_root = KX_BENCH_VENDOR_ROOT;
  std::string baseline_library, baseline_vendor_root;  // another build to compare, if any
  long info_calls() const { return long(100'000 * scale); }
  long launches() const { return long(20'000 * scale); }
  long launches_per_thread() const { return long(400 * scale); }
};

const std::vector<int> kThreads = {1, 2, 4, 8};

// A list of names, a few to a line, left as written.
// clang-format off
#define KX_BENCH_API(X) \
  X(clGetDeviceInfo) X(clCreateCommandQueue) X(clCreateProgramWithSource) X(clBuildProgram) X(clCreateKernel) \
  X(clEnqueueNDRangeKernel) X(clFinish)
// clang-format on
#define KX_BENCH_TYPE(name) using name##_type = decltype(&name);
KX_BENCH_API(KX_BENCH_TYPE)
struct Api {
#define KX_BENCH_MEMBER(name) name##_type name;
  KX_BENCH_API(KX_BENCH_MEMBER)
};

int child(const std::string& variant, const Settings& s) {
  if (variant == "stack") setenv("OPENCLWRAPPER_VENDOR_ROOT", s.vendor_root.c_str(), 1);
  if (variant == "baseline") setenv("OPENCLWRAPPER_VENDOR_ROOT", s.baseline_vendor_root.c_str(), 1);
  void* library = kx_bench::open_library(variant == "stack"      ? s.library.c_str()
                                         : variant == "baseline" ? s.baseline_library.c_str()
                                                                 : KX_BENCH_SYSTEM_LOADER);
  Api cl;
#define KX_BENCH_RESOLVE(name) cl.name = kx_bench::symbol<decltype(name)>(library, #name);
  KX_BENCH_API(KX_BENCH_RESOLVE)

  auto [device, context] = kx_bench::first_context(library);
  cl_int status;
  const char* source = "kernel void empty(void) {}";
  cl_program program = cl.clCreateProgramWithSource(context, 1, &source, nullptr, &status);
  check(status, "clCreateProgramWithSource");
  check(cl.clBuildProgram(program, 1, &device, "", nullptr, nullptr), "clBuildProgram");
  auto queue_and_kernel = [&] {
    cl_int error;
    cl_command_queue queue = cl.clCreateCommandQueue(context, device, 0, &error);
    check(error, "clCreateCommandQueue");
    cl_kernel kernel = cl.clCreateKernel(program, "empty", &error);
    check(error, "clCreateKernel");
    return std::pair{queue, kernel};
  };
  auto launch = [&](cl_command_queue queue, cl_kernel kernel) {
    size_t one = 1;
    check(cl.clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr), "launch");
  };

  auto [queue, kernel] = queue_and_kernel();
  launch(queue, kernel);  // the first launch prepares the kernel
  check(cl.clFinish(queue), "clFinish");

  std::printf("info 1 %.9g\n", kx_bench::best_of(s.repeat, [&] {
                char name[256];
                double start = kx_bench::now();
                for (long i = 0; i < s.info_calls(); ++i)
                  cl.clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name, name, nullptr);
                return kx_bench::now() - start;
              }));
  std::printf("launch 1 %.9g\n", kx_bench::best_of(s.repeat, [&] {
                double start = kx_bench::now();
                for (long i = 0; i < s.launches(); ++i) launch(queue, kernel);
                check(cl.clFinish(queue), "clFinish");
                return kx_bench::now() - start;
              }));
  for (int t : kThreads) {
    std::vector<std::pair<cl_command_queue, cl_kernel>> own(std::size_t(t), {nullptr, nullptr});
    auto prepare = [&](int i) {
      if (!own[std::size_t(i)].first) own[std::size_t(i)] = queue_and_kernel();
    };
    auto body = [&](int i) {
      auto [q, k] = own[std::size_t(i)];
      for (long n = 0; n < s.launches_per_thread(); ++n) {
        launch(q, k);
        check(cl.clFinish(q), "clFinish");
      }
    };
    std::printf("threads %d %.9g\n", t,
                kx_bench::best_of(s.repeat, [&] { return kx_bench::timed_on_threads(t, prepare, body); }));
  }
  return 0;
}

int compare(const Settings& s) {
  std::vector<std::string> variants = {"loader", "stack"};
  if (!s.baseline_library.empty()) variants.push_back("baseline");
  std::map<std::string, std::map<std::string, std::map<int, double>>> seconds;  // variant, case, threads
  for (const auto& variant : variants) {
    std::istringstream lines(kx_bench::run_child({"--child", variant, "--scale", std::to_string(s.scale), "--repeat",
                                                  std::to_string(s.repeat), "--library", s.library, "--vendor-root",
                                                  s.vendor_root, "--baseline-library", s.baseline_library,
                                                  "--baseline-vendor-root", s.baseline_vendor_root}));
    std::string what;
    int t;
    double value;
    while (lines >> what >> t >> value) seconds[variant][what][t] = value;
    if (seconds[variant].empty()) {
      std::printf("the %s run failed\n", variant.c_str());
      return 1;
    }
  }
  auto& loader = seconds["loader"];
  std::printf("best of %d; stack: %s", s.repeat, s.library.c_str());
  if (!s.baseline_library.empty()) std::printf("; baseline: %s", s.baseline_library.c_str());
  std::printf("\n\n%-34s %14s", "", "loader");
  for (std::size_t v = 1; v < variants.size(); ++v)
    std::printf(" %14s %14s", variants[v].c_str(), (variants[v] + "/loader").c_str());
  std::printf("\n");
  // Times: each variant's, and its ratio to the loader's.
  auto time_row = [&](const std::string& label, const char* what) {
    std::printf("%-34s %12.1f ms", label.c_str(), loader[what][1] * 1e3);
    for (std::size_t v = 1; v < variants.size(); ++v) {
      double mine = seconds[variants[v]][what][1];
      std::printf(" %12.1f ms %14.3f", mine * 1e3, mine / loader[what][1]);
    }
    std::printf("\n");
  };
  time_row("clGetDeviceInfo x" + std::to_string(s.info_calls()), "info");
  time_row("empty kernel launches x" + std::to_string(s.launches()), "launch");
  std::printf("\nlaunch + clFinish, %ld per thread: launches per second (rate / loader's)\n", s.launches_per_thread());
  for (int t : kThreads) {
    double launches = double(s.launches_per_thread()) * t;
    std::printf("%-34s %14.0f", (std::to_string(t) + " thread(s)").c_str(), launches / loader["threads"][t]);
    for (std::size_t v = 1; v < variants.size(); ++v) {
      double mine = launches / seconds[variants[v]]["threads"][t];
      std::printf(" %14.0f %14.3f", mine, mine / (launches / loader["threads"][t]));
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
    else if (option == "--library") s.library = value;
    else if (option == "--vendor-root") s.vendor_root = value;
    else if (option == "--baseline-library") s.baseline_library = value;
    else if (option == "--baseline-vendor-root") s.baseline_vendor_root = value;
    else if (option == "--child") variant = value;
    else return false;
    return true;
  });
  if (!known) return 2;
  // Only compare() passes --child, unless it is given by hand; without it the program acts as the
  // parent.
  return variant.empty() ? compare(s) : child(variant, s);
}
