// What the profiler costs, over the machine's OpenCL platform (PoCL), against
// the stack's own driver tier in the same run:
//   driver  the stack without the profiler (the driver tier)
//   off     the profiler's shim tier with every control off
//   host    host timing only
//   errors  host timing and error lines
//   calls   host timing and the call log (calls.txt, buffered)
//   device  device timing only
//   all     the two enabling settings alone: host and device timing, the
//           timeline, error lines and leaks
// for cheap calls (clGetDeviceInfo, clSetKernelArg, a buffer's
// clRetainMemObject and clReleaseMemObject in turn), for empty-kernel
// launches and for 64-byte writes, each run followed by one clFinish. Prints
// the best of a few runs, the time added per call and the ratio to the driver
// tier.
//
//   kx_profiler_bench [--scale F] [--repeat R] [--library PATH --vendor-root DIR]
// --library and --vendor-root measure another build of the stack (say, an
// older commit's). bench/count_profiler_instructions.sh counts instructions
// per call under callgrind through the child mode:
//   kx_profiler_bench --child VARIANT --case info|setarg|retain|launch|write|events --count N
// where three more variants are for the count alone: two show the
// platform's own cost of what device timing asks of it,
//   loader        the system loader, no profiler
//   loader-timed  the system loader, the program itself doing what device
//                 timing does: a profiling queue, an event per launch, after
//                 clFinish three profiling queries and a release per event
// and one what loading the tools library costs, against `off`:
//   unloaded      the properties of `off`, but debug.egl.profiler=0: the tools
//                 library is never loaded, and the environment is as long
//                 (the platform's compiler reads it, at a cost that grows
//                 with its length)
// and the case "events" is launches that each take an event and release it
// at once, as many programs do. In the case "retain" N is the calls, half of
// them retains and half releases (N even).
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "bench_harness.h"
#include "bench_opencl.h"

namespace {

using kx_bench::check;

struct Settings {
  double scale = 1.0;
  int repeat = 3;
  std::string library = KX_BENCH_LIBRARY;
  std::string vendor_root = KX_BENCH_VENDOR_ROOT;
  long count = 0;  // child mode: the calls of one case, run once
  std::string only_case;
  long calls(const std::string& what) const {
    if (count) return count;
    if (what == "info") return long(100'000 * scale);
    if (what == "setarg" || what == "retain") return long(1'000'000 * scale);
    if (what == "events") return long(10'000 * scale);
    return long(20'000 * scale);
  }
};

const std::vector<std::string> kVariants = {"driver", "off", "host", "errors", "calls", "device", "all"};
const std::vector<std::string> kCases = {"info", "setarg", "retain", "launch", "write"};

// The properties of a variant; the reports go to `folder`.
std::string properties_of(const std::string& variant, const std::string& folder) {
  if (variant == "driver") return "";
  std::filesystem::create_directories(folder);
  std::string p = std::string(variant == "unloaded" ? "debug.egl.profiler=0" : "debug.egl.profiler=1") +
                  ",debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder + ",debug.dvk.log_file=" + folder +
                  "/log";
  auto off = [&](std::initializer_list<const char*> controls) {
    for (const char* c : controls) p += std::string(",debug.cl.profiler.") + c + "=0";
  };
  if (variant == "off" || variant == "unloaded")
    off({"host_timing", "device_timing", "timeline", "errors", "leaks", "html_report"});
  if (variant == "host") off({"device_timing", "timeline", "errors", "leaks"});
  if (variant == "errors") off({"device_timing", "timeline", "leaks"});
  if (variant == "calls") off({"device_timing", "timeline", "errors", "leaks"}), p += ",debug.cl.profiler.call_log=1";
  if (variant == "device") off({"host_timing", "timeline", "errors", "leaks"});
  return p;
}

// A list of names, a few to a line, left as written.
// clang-format off
#define KX_BENCH_API(X) \
  X(clGetDeviceInfo) X(clCreateCommandQueue) \
  X(clCreateProgramWithSource) X(clBuildProgram) X(clCreateKernel) X(clSetKernelArg) \
  X(clEnqueueNDRangeKernel) X(clFinish) X(clGetEventProfilingInfo) X(clReleaseEvent) X(clCreateBuffer) \
  X(clEnqueueWriteBuffer) X(clRetainMemObject) X(clReleaseMemObject)
// clang-format on
struct Api {
#define KX_BENCH_MEMBER(name) decltype(&::name) name;
  KX_BENCH_API(KX_BENCH_MEMBER)
};

struct Objects {
  cl_device_id device;
  cl_kernel kernel;
  cl_command_queue queue;
  cl_mem buffer;                 // of 64 bytes, for the small writes
  bool timed_by_program;         // loader-timed: the program reads its events itself
  std::vector<cl_event> events;  // room for them, made before the loop
};

// The measured calls, apart so that callgrind counts them alone
// (--toggle-collect). Returns the seconds they took.
[[gnu::noinline]] double measured_loop(const std::string& what, long n, const Api& cl, Objects& o) {
  size_t one = 1;
  int k = 0;
  double start = kx_bench::now();
  if (what == "info") {
    char name[256];
    for (long i = 0; i < n; ++i) cl.clGetDeviceInfo(o.device, CL_DEVICE_NAME, sizeof name, name, nullptr);
  } else if (what == "setarg") {
    for (long i = 0; i < n; ++i) cl.clSetKernelArg(o.kernel, 0, sizeof k, &k);
  } else if (what == "retain") {
    for (long i = 0; i + 1 < n; i += 2) {
      cl.clRetainMemObject(o.buffer);
      cl.clReleaseMemObject(o.buffer);
    }
  } else if (what == "write") {
    static const char bytes[64] = {};
    for (long i = 0; i < n; ++i)
      cl.clEnqueueWriteBuffer(o.queue, o.buffer, CL_FALSE, 0, sizeof bytes, bytes, 0, nullptr, nullptr);
    check(cl.clFinish(o.queue), "clFinish");
  } else if (what == "events") {
    for (long i = 0; i < n; ++i) {
      cl_event event = nullptr;
      cl.clEnqueueNDRangeKernel(o.queue, o.kernel, 1, nullptr, &one, nullptr, 0, nullptr, &event);
      cl.clReleaseEvent(event);
    }
    check(cl.clFinish(o.queue), "clFinish");
  } else if (o.timed_by_program) {
    for (long i = 0; i < n; ++i)
      cl.clEnqueueNDRangeKernel(o.queue, o.kernel, 1, nullptr, &one, nullptr, 0, nullptr, &o.events[std::size_t(i)]);
    check(cl.clFinish(o.queue), "clFinish");
    for (long i = 0; i < n; ++i) {
      cl_ulong times[3];
      const cl_profiling_info asked[3] = {CL_PROFILING_COMMAND_END, CL_PROFILING_COMMAND_QUEUED,
                                          CL_PROFILING_COMMAND_START};
      for (int q = 0; q < 3; ++q)
        cl.clGetEventProfilingInfo(o.events[std::size_t(i)], asked[q], sizeof times[q], &times[q], nullptr);
      cl.clReleaseEvent(o.events[std::size_t(i)]);
    }
  } else {
    for (long i = 0; i < n; ++i)
      cl.clEnqueueNDRangeKernel(o.queue, o.kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr);
    check(cl.clFinish(o.queue), "clFinish");
  }
  return kx_bench::now() - start;
}

int child(const std::string& variant, const Settings& s) {
  std::string folder = std::filesystem::temp_directory_path() / ("kx_profiler_bench." + std::to_string(getpid()));
  const bool loader = variant == "loader" || variant == "loader-timed";
  setenv("OPENCLWRAPPER_VENDOR_ROOT", s.vendor_root.c_str(), 1);
  setenv("OPENCLWRAPPER_PROPERTIES", properties_of(loader ? "driver" : variant, folder).c_str(), 1);
  void* library = kx_bench::open_library(loader ? KX_BENCH_SYSTEM_LOADER : s.library.c_str());
  Api cl;
#define KX_BENCH_RESOLVE(name) cl.name = kx_bench::symbol<decltype(::name)>(library, #name);
  KX_BENCH_API(KX_BENCH_RESOLVE)
#define KX_BENCH_FUNCTION(name) auto name = cl.name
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
  const bool timed_by_program = variant == "loader-timed";
  cl_command_queue queue =
      clCreateCommandQueue(context, device, timed_by_program ? CL_QUEUE_PROFILING_ENABLE : 0, &status);
  check(status, "clCreateCommandQueue");
  cl_kernel kernel = clCreateKernel(program, "empty", &status);
  check(status, "clCreateKernel");
  int k = 0;
  check(clSetKernelArg(kernel, 0, sizeof k, &k), "clSetKernelArg");
  size_t one = 1;
  check(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr), "launch");
  check(clFinish(queue), "clFinish");

  cl_mem buffer = cl.clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &status);
  check(status, "clCreateBuffer");
  Objects objects{device, kernel, queue, buffer, timed_by_program, {}};
  auto run = [&](const std::string& what) {
    objects.events.resize(std::size_t(s.calls(what)));
    return measured_loop(what, s.calls(what), cl, objects);
  };
  std::vector<std::string> cases = kCases;
  if (!s.only_case.empty()) cases = {s.only_case};
  for (const std::string& what : cases) {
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
    std::istringstream lines(
        kx_bench::run_child({"--child", variant, "--scale", std::to_string(s.scale), "--repeat",
                             std::to_string(s.repeat), "--library", s.library, "--vendor-root", s.vendor_root}));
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
  const std::map<std::string, std::string> labels = {{"info", "clGetDeviceInfo"},
                                                     {"setarg", "clSetKernelArg"},
                                                     {"retain", "clRetain/ReleaseMemObject"},
                                                     {"launch", "empty launch (+clFinish)"},
                                                     {"write", "64-byte write (+clFinish)"}};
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
    else if (option == "--library") s.library = value;
    else if (option == "--vendor-root") s.vendor_root = value;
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
