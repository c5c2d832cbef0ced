// A long run over the machine's OpenCL platform (PoCL), for
// bench/long_run_bench.sh: N empty one-item launches of one kernel, each
// taking an event that the program releases at once, with a clFinish every
// K launches, as a long-running program makes them. It measures nothing
// itself; its modes give the script what a shell cannot take:
//
//   kx_long_run --mode run --launches N [--api loader|stack] [--library PATH]
//               [--vendor-root DIR] [--properties P] [--finish-every K]
//     the run itself: prints "launching <s>" before the first launch, then
//     after the last clFinish "thread <tid> <name>" for each of its threads
//     in the order they were made (the order of callgrind's thread files),
//     and after its last API call (the objects released) "end <s>", seconds
//     of CLOCK_MONOTONIC, just before main returns;
//   kx_long_run --mode measure <the run's options>
//     runs the run in a child, passes its lines on and adds, from wait4,
//     "exited <s>" (CLOCK_MONOTONIC when the wait ended), "max_rss_kb <n>"
//     and from them "run_s" (the launches and releases) and "exit_ms" (from
//     the last API call to the end of the process); the resident set also
//     holds this parent's few MB, copied in by the spawn, alike in every run;
//   kx_long_run --mode packets --file trace.pftrace
//     prints "packets <n>", the trace's top-level packets, or fails on a file
//     that is not a whole sequence of them.
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>

#include "bench_harness.h"
#include "bench_opencl.h"

namespace {

using kx_bench::check;

struct Options {
  std::string mode = "run";
  long launches = 0;
  long finish_every = 4096;
  std::string api = "stack";
  std::string library = KX_BENCH_LIBRARY;
  std::string vendor_root = KX_BENCH_VENDOR_ROOT;
  std::string properties;
  std::string file;
};

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A list of names, a few to a line, left as written.
// clang-format off
#define KX_LONG_RUN_API(X) \
  X(clCreateCommandQueue) X(clCreateProgramWithSource) X(clBuildProgram) X(clCreateKernel) \
  X(clEnqueueNDRangeKernel) X(clReleaseEvent) X(clFinish) X(clReleaseKernel) X(clReleaseProgram) \
  X(clReleaseCommandQueue) X(clReleaseContext)
// clang-format on
struct Api {
#define KX_LONG_RUN_MEMBER(name) decltype(&::name) name;
  KX_LONG_RUN_API(KX_LONG_RUN_MEMBER)
};

// The process's threads in the order they were made, with their names.
// Thread ids are given in increasing order, wrapping at pid_max (often
// only 32768), so the order is that of the ids counted from the process's
// own (its first thread's).
std::map<long, std::pair<long, std::string>> threads() {
  std::map<long, std::pair<long, std::string>> found;
  long pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  if (pid_max <= 0) pid_max = 1l << 22;  // the most Linux allows
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return found;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    long id = std::stol(entry->d_name);
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    found[((id - getpid()) % pid_max + pid_max) % pid_max] = {id, name.empty() ? "?" : name};
  }
  closedir(tasks);
  return found;
}

int run(const Options& o) {
  if (o.launches <= 0 || o.finish_every <= 0) {
    std::fprintf(stderr, "--launches and --finish-every must be positive\n");
    return 2;
  }
  const bool loader = o.api == "loader";
  if (!loader && o.api != "stack") {
    std::fprintf(stderr, "--api is loader or stack, not %s\n", o.api.c_str());
    return 2;
  }
  setenv("OPENCLWRAPPER_VENDOR_ROOT", o.vendor_root.c_str(), 1);
  setenv("OPENCLWRAPPER_PROPERTIES", o.properties.c_str(), 1);
  unsetenv("VIREON_PROFILER_ENABLE_OPENCL");  // the properties alone say whether the profiler runs
  void* library = kx_bench::open_library(loader ? KX_BENCH_SYSTEM_LOADER : o.library.c_str());
  Api cl;
#define KX_LONG_RUN_RESOLVE(name) cl.name = kx_bench::symbol<decltype(::name)>(library, #name);
  KX_LONG_RUN_API(KX_LONG_RUN_RESOLVE)

  auto [device, context] = kx_bench::first_context(library);
  cl_int status;
  const char* source = "kernel void empty(void) {}";
  cl_program program = cl.clCreateProgramWithSource(context, 1, &source, nullptr, &status);
  check(status, "clCreateProgramWithSource");
  check(cl.clBuildProgram(program, 1, &device, "", nullptr, nullptr), "clBuildProgram");
  cl_command_queue queue = cl.clCreateCommandQueue(context, device, 0, &status);
  check(status, "clCreateCommandQueue");
  cl_kernel kernel = cl.clCreateKernel(program, "empty", &status);
  check(status, "clCreateKernel");

  std::printf("launching %.9f\n", monotonic_seconds());
  size_t one = 1;
  for (long i = 0; i < o.launches; ++i) {
    cl_event event = nullptr;
    check(cl.clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, &event), "launch");
    check(cl.clReleaseEvent(event), "clReleaseEvent");
    if ((i + 1) % o.finish_every == 0) check(cl.clFinish(queue), "clFinish");
  }
  check(cl.clFinish(queue), "clFinish");
  // Listed while the work's threads are all there: one that a release ends
  // still has its file from callgrind.
  for (const auto& [order, thread] : threads()) std::printf("thread %ld %s\n", thread.first, thread.second.c_str());
  check(cl.clReleaseKernel(kernel), "clReleaseKernel");
  check(cl.clReleaseCommandQueue(queue), "clReleaseCommandQueue");
  check(cl.clReleaseProgram(program), "clReleaseProgram");
  check(cl.clReleaseContext(context), "clReleaseContext");

  std::printf("end %.9f\n", monotonic_seconds());
  std::fflush(stdout);
  return 0;  // what the libraries do at exit is timed by the measuring parent
}

// The run in a child; its lines, then what the wait says of it.
int measure(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--mode") != 0) args.insert(args.end(), {argv[i], argv[i + 1]});
  args.insert(args.end(), {"--mode", "run"});

  // Started by its own path, not /proc/self/exe, so that its threads are
  // named after it.
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  std::vector<char*> child_argv = {self};
  for (auto& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid;
  int spawned = posix_spawn(&pid, self, &actions, nullptr, child_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start the run: %s\n", std::strerror(spawned));
    return 1;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  close(out[0]);
  int wait_status = 0;
  rusage usage{};
  pid_t waited = wait4(pid, &wait_status, 0, &usage);
  double exited = monotonic_seconds();
  std::fputs(text.c_str(), stdout);
  if (waited != pid || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    std::fprintf(stderr, "the run failed (wait status %#x)\n", unsigned(wait_status));
    return 1;
  }
  double launching = 0, end = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t eol = text.find('\n', at);
    std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    std::sscanf(line.c_str(), "launching %lf", &launching);
    std::sscanf(line.c_str(), "end %lf", &end);
    at = eol == std::string::npos ? text.size() : eol + 1;
  }
  if (launching <= 0 || end <= 0) {
    std::fprintf(stderr, "the run printed no launching or end stamp\n");
    return 1;
  }
  std::printf("exited %.9f\nmax_rss_kb %ld\nrun_s %.6f\nexit_ms %.3f\n", exited, usage.ru_maxrss, end - launching,
              (exited - end) * 1e3);
  return 0;
}

// A varint at `at`, moving it on; false past the end or past 10 bytes.
bool varint(const unsigned char* bytes, std::size_t size, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70 && at < size; shift += 7) {
    unsigned char b = bytes[at++];
    value |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// A trace is a sequence of field 1 (a packet), each length-delimited.
int packets(const Options& o) {
  int fd = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    std::fprintf(stderr, "cannot read %s: %s\n", o.file.c_str(), std::strerror(errno));
    return 1;
  }
  std::size_t size = std::size_t(info.st_size);
  long count = 0;
  if (size > 0) {
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      std::fprintf(stderr, "cannot map %s: %s\n", o.file.c_str(), std::strerror(errno));
      return 1;
    }
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    for (std::size_t at = 0; at < size; ++count) {
      std::size_t start = at;
      std::uint64_t key = 0, length = 0;
      if (!varint(bytes, size, at, key) || key != ((1u << 3) | 2u) || !varint(bytes, size, at, length) ||
          length > size - at) {
        std::fprintf(stderr, "%s: not a whole packet at byte %zu\n", o.file.c_str(), start);
        return 1;
      }
      at += std::size_t(length);
    }
    munmap(mapped, size);
  }
  close(fd);
  std::printf("packets %ld\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool known = kx_bench::read_options(argc, argv, [&](const std::string& option, const std::string& value) {
    if (option == "--mode") o.mode = value;
    else if (option == "--launches") o.launches = std::stol(value);
    else if (option == "--finish-every") o.finish_every = std::stol(value);
    else if (option == "--api") o.api = value;
    else if (option == "--library") o.library = value;
    else if (option == "--vendor-root") o.vendor_root = value;
    else if (option == "--properties") o.properties = value;
    else if (option == "--file") o.file = value;
    else return false;
    return true;
  });
  if (!known) return 2;
  if (o.mode == "run") return run(o);
  if (o.mode == "measure") return measure(argc, argv);
  if (o.mode == "packets") return packets(o);
  std::fprintf(stderr, "--mode is run, measure or packets, not %s\n", o.mode.c_str());
  return 2;
}
