// What a call costs through the stack, beside the system loader, over the
// same trivial platform (trivial_icd.cpp):
//   direct   the platform's own function, called through a pointer
//   loader   the system's OpenCL loader (ocl-icd)
//   stack    this library and the host driver
//   baseline another build of the stack, given with --baseline-library and
//            --baseline-vendor-root (say, an older commit's), for before and
//            after in one run
//   minimal  this library over a driver that does nothing (minimal_driver.cpp)
//   floor    the least any driver tier must do, written out over the same
//            vendor libraries the stack binds: for the locked call, the
//            driver's lock with its location, the services' panel settings
//            read at both edges, the driver's function, the unlock, each
//            through a pointer held in a register; for clSetKernelArg, the
//            driver's function alone
//   traced   the stack with driver-call tracing on, to a marker file
//   writes   the two write() calls a traced call makes, alone
//   paired   (child mode only) traced calls and the same lines written alone,
//            timed in turn in one process; prints the median of the ratios,
//            which a loaded machine disturbs less than separate processes
// for a locked call (clRetainContext) and the unlocked clSetKernelArg, at 1,
// 2, 4 and 8 threads, each thread on its own objects. Prints the best of a
// few runs and the ratios to the loader.
//
//   kx_call_cost_bench [--calls N] [--repeat R] [--library PATH --vendor-root DIR]
//                      [--baseline-library PATH --baseline-vendor-root DIR]
//
// --library and --vendor-root measure another build of the stack (say, an
// older commit's) with the same harness. bench/count_instructions.sh counts
// instructions per call under callgrind through the child mode:
//   kx_call_cost_bench --child VARIANT --call retain|setarg --threads 1 --calls N
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl_icd.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "bench_harness.h"
#include "kx_services_library.h"

namespace {

struct Settings {
  long calls = 2'000'000;
  int repeat = 5;
  std::string library = KX_BENCH_LIBRARY;
  std::string vendor_root = KX_BENCH_VENDOR_ROOT;
  std::string baseline_library, baseline_vendor_root;  // none by default
  std::string marker = "/tmp/kx_call_cost_bench." + std::to_string(getpid()) + ".trace";
};

const std::vector<int> kThreads = {1, 2, 4, 8};
std::vector<std::string> variants_of(const Settings& s) {
  std::vector<std::string> variants = {"direct", "loader", "stack"};
  if (!s.baseline_library.empty()) variants.push_back("baseline");
  for (const char* v : {"minimal", "floor", "traced", "writes"}) variants.push_back(v);
  return variants;
}

bool traced_only(const std::string& variant) { return variant == "traced" || variant == "writes"; }

// The entry points a variant measures, and the objects of one thread.
struct Api {
  decltype(&clGetPlatformIDs) get_platform_ids;
  decltype(&clGetDeviceIDs) get_device_ids;
  decltype(&clCreateContext) create_context;
  decltype(&clCreateProgramWithSource) create_program;
  decltype(&clCreateKernel) create_kernel;
  decltype(&clRetainContext) retain_context;
  decltype(&clSetKernelArg) set_kernel_arg;
};

Api api_of(void* library) {
  using kx_bench::symbol;
  return {symbol<decltype(clGetPlatformIDs)>(library, "clGetPlatformIDs"),
          symbol<decltype(clGetDeviceIDs)>(library, "clGetDeviceIDs"),
          symbol<decltype(clCreateContext)>(library, "clCreateContext"),
          symbol<decltype(clCreateProgramWithSource)>(library, "clCreateProgramWithSource"),
          symbol<decltype(clCreateKernel)>(library, "clCreateKernel"),
          symbol<decltype(clRetainContext)>(library, "clRetainContext"),
          symbol<decltype(clSetKernelArg)>(library, "clSetKernelArg")};
}

// The platform's own functions, from its dispatch table: what a loader
// would call in the end.
Api direct_api() {
  void* icd = kx_bench::open_library(KX_BENCH_TRIVIAL_ICD);
  auto get_ids = kx_bench::symbol<cl_int(cl_uint, cl_platform_id*, cl_uint*)>(icd, "clIcdGetPlatformIDsKHR");
  cl_platform_id platform = nullptr;
  get_ids(1, &platform, nullptr);
  const auto* d = *reinterpret_cast<cl_icd_dispatch* const*>(platform);
  return {d->clGetPlatformIDs, d->clGetDeviceIDs,  d->clCreateContext, d->clCreateProgramWithSource,
          d->clCreateKernel,   d->clRetainContext, d->clSetKernelArg};
}

struct Objects {
  cl_context context = nullptr;
  cl_kernel kernel = nullptr;
};

// The floor: the vendor libraries' functions that a driver-tier call must
// reach, found in the instances the stack has bound.
struct Floor {
  void (*lock)(const char*, const char*, unsigned);
  void (*unlock)();
  const unsigned char* (*panel)();
  cl_int (*retain_context)(cl_context);
  cl_int (*set_kernel_arg)(cl_kernel, cl_uint, size_t, const void*);
};

Floor floor_of(const Settings& s, const Api& stack) {
  cl_uint platforms = 0;
  stack.get_platform_ids(0, nullptr, &platforms);  // binds the vendor libraries
  auto bound = [&](const char* name) {
    void* library = dlopen((s.vendor_root + "/lib64/" + name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library) {
      std::fprintf(stderr, "%s is not loaded\n", name);
      std::exit(2);
    }
    return library;
  };
  void* driver = bound("libKX.so");
  void* services = bound("libdvk.so");
  using kx_bench::symbol;
  return {symbol<void(const char*, const char*, unsigned)>(driver, "kx_common_lock_global_mutex"),
          symbol<void()>(driver, "kx_common_unlock_global_mutex"),
          symbol<const unsigned char*()>(services, "get_panel_settings"),
          symbol<cl_int(cl_context)>(driver, "kx_retain_context"),
          symbol<cl_int(cl_kernel, cl_uint, size_t, const void*)>(driver, "kx_set_kernel_arg")};
}

// One locked call at the floor: the trace test is made at both edges (the
// bit is clear here, so the system's trace tags are never asked).
[[gnu::noipa]] cl_int floor_retain(const Floor& f, cl_context context) {
  using kx_panel::kTraceByte, kx_panel::kTraceMask;
  f.lock(__FILE__, __func__, __LINE__);
  if (f.panel()[kTraceByte] & kTraceMask) std::abort();
  cl_int result = f.retain_context(context);
  if (f.panel()[kTraceByte] & kTraceMask) std::abort();
  f.unlock();
  return result;
}

Objects make_objects(const Api& api) {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  api.get_platform_ids(1, &platform, nullptr);
  api.get_device_ids(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
  cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, cl_context_properties(platform), 0};
  Objects o;
  o.context = api.create_context(platform ? properties : nullptr, 1, &device, nullptr, nullptr, nullptr);
  const char* source = "";
  cl_program program = api.create_program(o.context, 1, &source, nullptr, nullptr);
  o.kernel = api.create_kernel(program, "k", nullptr);
  return o;
}

void set_environment(const std::string& variant, const Settings& s) {
  setenv("OCL_ICD_VENDORS", KX_BENCH_ICD_DIRECTORY, 1);
  const char* root = variant == "minimal"    ? KX_BENCH_MINIMAL_VENDOR_ROOT
                     : variant == "baseline" ? s.baseline_vendor_root.c_str()
                                             : s.vendor_root.c_str();
  setenv("OPENCLWRAPPER_VENDOR_ROOT", root, 1);
  if (variant == "traced") {
    setenv("OPENCLWRAPPER_PROPERTIES", "debug.dvk.trace_driver_calls=1,debug.atrace.tags.enableflags=2", 1);
    setenv("OPENCLWRAPPER_TRACE_MARKER", s.marker.c_str(), 1);
  }
}

// The two writes of a traced call: the lines the marker file gets from this
// thread, made once.
void two_writes(int fd, long calls) {
  char task[17] = {};
  prctl(PR_GET_NAME, task);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char head[128];
  std::snprintf(head, sizeof head, "%s-%d (%d) [%03d] ..... %lld.%06ld: tracing_mark_write: ", task, int(gettid()),
                int(getpid()), sched_getcpu(), (long long)now.tv_sec, now.tv_nsec / 1000);
  const std::string begin = std::string(head) + "B|" + std::to_string(getpid()) + "|clRetainContext\n";
  const std::string end = std::string(head) + "E|" + std::to_string(getpid()) + "\n";
  for (long i = 0; i < calls; ++i) {
    if (write(fd, begin.data(), begin.size()) < 0 || write(fd, end.data(), end.size()) < 0) std::exit(3);
  }
}

// Paired: a traced locked call against its own two lines written alone, in
// turn; prints "ratio <median of the runs' ratios>".
int paired(const Settings& s) {
  set_environment("traced", s);
  Api api = api_of(kx_bench::open_library(s.library.c_str()));
  Objects o = make_objects(api);
  if (truncate(s.marker.c_str(), 0) != 0) std::exit(3);
  api.retain_context(o.context);
  std::ifstream written(s.marker);
  std::string begin, end;
  for (std::string line; std::getline(written, line);) {
    if (line.find(": tracing_mark_write: B|") != std::string::npos) begin = line + "\n";
    if (line.find(": tracing_mark_write: E|") != std::string::npos) end = line + "\n";
  }
  int fd = open(s.marker.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (begin.empty() || end.empty() || fd < 0) std::exit(3);
  std::vector<double> ratios;
  for (int r = 0; r < s.repeat; ++r) {
    if (truncate(s.marker.c_str(), 0) != 0) std::exit(3);
    double start = kx_bench::now();
    for (long n = 0; n < s.calls; ++n) api.retain_context(o.context);
    double traced = kx_bench::now() - start;
    if (truncate(s.marker.c_str(), 0) != 0) std::exit(3);
    start = kx_bench::now();
    for (long n = 0; n < s.calls; ++n)
      if (write(fd, begin.data(), begin.size()) < 0 || write(fd, end.data(), end.size()) < 0) std::exit(3);
    ratios.push_back(traced / (kx_bench::now() - start));
  }
  close(fd);
  unlink(s.marker.c_str());
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio %.4f\n", ratios[ratios.size() / 2]);
  return 0;
}

// Child: measures one variant and call at each thread count; prints
// "<threads> <seconds>" lines.
int child(const std::string& variant, const std::string& call, const std::vector<int>& threads, const Settings& s) {
  if (variant == "paired") return paired(s);
  set_environment(variant, s);
  Api api{};
  if (variant == "direct") api = direct_api();
  else if (variant == "loader") api = api_of(kx_bench::open_library(KX_BENCH_SYSTEM_LOADER));
  else if (variant == "baseline") api = api_of(kx_bench::open_library(s.baseline_library.c_str()));
  else if (variant != "writes") api = api_of(kx_bench::open_library(s.library.c_str()));
  bool retain = call == "retain";
  Floor floor{};
  if (variant == "floor") floor = floor_of(s, api);

  for (int t : threads) {
    auto objects = std::vector<Objects>(std::size_t(t));
    std::vector<int> files(std::size_t(t), -1);
    auto prepare = [&](int i) {
      if (variant == "writes") {
        files[std::size_t(i)] = open(s.marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      } else if (!objects[std::size_t(i)].context && !objects[std::size_t(i)].kernel) {
        objects[std::size_t(i)] = make_objects(api);
      }
    };
    auto body = [&](int i) {
      const Objects& o = objects[std::size_t(i)];
      if (variant == "writes") {
        two_writes(files[std::size_t(i)], s.calls);
        close(files[std::size_t(i)]);
      } else if (variant == "floor" && retain) {
        for (long n = 0; n < s.calls; ++n) floor_retain(floor, o.context);
      } else if (variant == "floor") {
        for (long n = 0; n < s.calls; ++n) floor.set_kernel_arg(o.kernel, 0, 0, nullptr);
      } else if (retain) {
        for (long n = 0; n < s.calls; ++n) api.retain_context(o.context);
      } else {
        for (long n = 0; n < s.calls; ++n) api.set_kernel_arg(o.kernel, 0, 0, nullptr);
      }
    };
    double best = kx_bench::best_of(s.repeat, [&] {
      if (traced_only(variant) && truncate(s.marker.c_str(), 0) != 0 && errno != ENOENT) std::exit(3);
      return kx_bench::timed_on_threads(t, prepare, body);
    });
    std::printf("%d %.9g\n", t, best);
  }
  if (traced_only(variant)) unlink(s.marker.c_str());
  return 0;
}

// Parent: one child per variant and call, then the table.
int compare(const Settings& s) {
  std::printf("calls per thread: %ld (traced: %ld), best of %d\nstack: %s\n\n", s.calls, s.calls / 10, s.repeat,
              s.library.c_str());
  for (const char* call : {"retain", "setarg"}) {
    std::map<std::string, std::map<int, double>> ns_per_call;  // per thread
    std::map<std::string, std::map<int, double>> total_rate;   // calls per second, all threads
    for (const auto& variant : variants_of(s)) {
      if (traced_only(variant) && std::strcmp(call, "retain") != 0) continue;
      long calls = traced_only(variant) ? s.calls / 10 : s.calls;
      std::vector<std::string> args = {"--child",
                                       variant,
                                       "--call",
                                       call,
                                       "--calls",
                                       std::to_string(calls),
                                       "--repeat",
                                       std::to_string(s.repeat),
                                       "--library",
                                       s.library,
                                       "--vendor-root",
                                       s.vendor_root,
                                       "--marker",
                                       s.marker,
                                       "--baseline-library",
                                       s.baseline_library,
                                       "--baseline-vendor-root",
                                       s.baseline_vendor_root};
      std::istringstream lines(kx_bench::run_child(args));
      int t;
      double seconds;
      while (lines >> t >> seconds) {
        ns_per_call[variant][t] = seconds * 1e9 / double(calls);
        total_rate[variant][t] = double(calls) * t / seconds;
      }
      if (ns_per_call[variant].empty()) std::printf("(%s failed)\n", variant.c_str());
    }
    std::printf("%s: ns per call on each thread / million calls per second, all threads (x loader's rate)\n",
                std::strcmp(call, "retain") == 0 ? "clRetainContext (locked)" : "clSetKernelArg (unlocked)");
    std::printf("%-8s", "threads");
    for (int t : kThreads) std::printf(" %26d", t);
    std::printf("\n");
    for (const auto& [variant, rows] : ns_per_call) {
      if (rows.empty()) continue;
      std::printf("%-8s", variant.c_str());
      for (int t : kThreads) {
        auto loader = total_rate["loader"].find(t);
        double rate = total_rate[variant][t];
        char cell[64];
        if (loader != total_rate["loader"].end() && loader->second > 0)
          std::snprintf(cell, sizeof cell, "%7.2f / %8.1f (x%5.2f)", rows.at(t), rate / 1e6, rate / loader->second);
        else std::snprintf(cell, sizeof cell, "%7.2f / %8.1f", rows.at(t), rate / 1e6);
        std::printf(" %26s", cell);
      }
      std::printf("\n");
    }
    if (std::strcmp(call, "retain") == 0 && ns_per_call.count("traced") && ns_per_call.count("writes"))
      std::printf("traced call / its two writes, one thread: %.2f\n",
                  ns_per_call["traced"][1] / ns_per_call["writes"][1]);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string variant, call = "retain";
  std::vector<int> threads = kThreads;
  bool known = kx_bench::read_options(argc, argv, [&](const std::string& option, const std::string& value) {
    if (option == "--calls") s.calls = std::stol(value);
    else if (option == "--repeat") s.repeat = std::stoi(value);
    else if (option == "--library") s.library = value;
    else if (option == "--vendor-root") s.vendor_root = value;
    else if (option == "--marker") s.marker = value;
    else if (option == "--baseline-library") s.baseline_library = value;
    else if (option == "--baseline-vendor-root") s.baseline_vendor_root = value;
    else if (option == "--child") variant = value;
    else if (option == "--call") call = value;
    else if (option == "--threads") threads = {std::stoi(value)};
    else return false;
    return true;
  });
  if (!known) return 2;
  if (!variant.empty()) return child(variant, call, threads, s);
  return compare(s);
}
