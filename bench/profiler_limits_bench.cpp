// What the profiler costs at and past its limits, and per thread, over a
// driver tier of stand-ins (tests/support/kx_tools_on_fakes.h), so that only
// the profiler's own work is measured:
//   objects   one clRetainEvent + clReleaseEvent pair with 100,000, 200,000
//             and 300,000 objects alive (the object table holds 262,144)
//   pending   one launch while fewer than the limit of commands wait for
//             their events, and one past the limit (events never complete)
//   churn     resident set and address space after 10,000 threads one after
//             another, each making a few calls: without the profiler, with it
//   live      address space per live thread among 200 that made a few calls
// Each case runs in a child process of its own.
//
//   kx_profiler_limits_bench [--tools libm3dtools_vireon.so] [--scale F]
#include <fcntl.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_harness.h"
#include "kx_tools_on_fakes.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string tools = KX_BENCH_TOOLS;
  double scale = 1.0;
  long scaled(long n) const { return std::max(1L, long(double(n) * scale)); }
};

using RetainRelease = cl_int(cl_event);
using CreateUserEvent = cl_event(cl_context, cl_int*);
using Marker = cl_int(cl_command_queue, cl_uint, const cl_event*, cl_event*);
using Finish = cl_int(cl_command_queue);

// A run of the tools library with its reports in a folder of their own,
// removed at the end.
struct Run {
  explicit Run(const Options& o) {
    folder = fs::temp_directory_path() / ("kx_profiler_limits_bench." + std::to_string(getpid()));
    fs::create_directories(folder);
    // The profiler logs its reports to standard error here (no services
    // library): not part of the table.
    int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO), close(quiet);
    tools = kx_fakes::start_tools(o.tools.c_str(), "debug.cl.profiler.output_dir=" + folder.string() +
                                                       ",debug.dvk.log_file=" + (folder / "log").string());
    if (!tools.library) {
      std::printf("cannot start %s\n", o.tools.c_str());
      std::exit(3);
    }
  }
  ~Run() {
    tools.release(nullptr);
    fs::remove_all(folder);
  }
  fs::path folder;
  kx_fakes::Tools tools;
};

int objects(const Options& o, long alive) {
  Run run(o);
  auto create = run.tools.shim<CreateUserEvent>("clCreateUserEvent");
  auto retain = run.tools.shim<RetainRelease>("clRetainEvent");
  auto release = run.tools.shim<RetainRelease>("clReleaseEvent");
  cl_event last = nullptr;
  for (long i = 0; i < alive; ++i) last = create(nullptr, nullptr);
  long pairs = o.scaled(2000);
  double start = kx_bench::now();
  for (long i = 0; i < pairs; ++i) retain(last), release(last);
  std::printf("%.1f\n", (kx_bench::now() - start) * 1e9 / double(pairs));
  return 0;
}

int pending(const Options& o) {
  Run run(o);
  auto marker = run.tools.shim<Marker>("clEnqueueMarkerWithWaitList");
  constexpr long kLimit = 262144;  // the default of device_commands
  long measured = o.scaled(10000);
  auto launches = [&](long n) {
    double start = kx_bench::now();
    for (long i = 0; i < n; ++i) marker(nullptr, 0, nullptr, nullptr);
    return (kx_bench::now() - start) * 1e9 / double(n);
  };
  double below = launches(measured);
  launches(kLimit - measured);
  double past = launches(measured);
  std::printf("%.1f %.1f\n", below, past);
  return 0;
}

// The calls each thread makes: through the profiler's shims, or straight
// to the stand-ins.
struct Calls {
  Finish* finish;
  Marker* marker;
  void make() const {
    for (int i = 0; i < 3; ++i) finish(nullptr);
    for (int i = 0; i < 2; ++i) marker(nullptr, 0, nullptr, nullptr);
  }
};
Calls calls_of(const Run* run) {
  if (!run) return Calls{[](cl_command_queue) { return kx_fakes::succeed(); }, &kx_fakes::enqueue_marker};
  return Calls{run->tools.shim<Finish>("clFinish"), run->tools.shim<Marker>("clEnqueueMarkerWithWaitList")};
}

int churn(const Options& o, bool profiled) {
  std::unique_ptr<Run> run = profiled ? std::make_unique<Run>(o) : nullptr;
  kx_fakes::commands_complete = true;
  const Calls calls = calls_of(run.get());
  std::thread([&] { calls.make(); }).join();
  kx_fakes::Memory before = kx_fakes::memory_now();
  long threads = o.scaled(10000);
  for (long t = 0; t < threads; ++t) std::thread([&] { calls.make(); }).join();
  kx_fakes::Memory after = kx_fakes::memory_now();
  std::printf("%ld %ld\n", after.rss_kb - before.rss_kb, after.virtual_kb - before.virtual_kb);
  return 0;
}

int live(const Options& o, bool profiled) {
  std::unique_ptr<Run> run = profiled ? std::make_unique<Run>(o) : nullptr;
  kx_fakes::commands_complete = true;
  const Calls calls = calls_of(run.get());
  std::thread([&] { calls.make(); }).join();
  constexpr int kThreads = 200;
  kx_fakes::Memory before = kx_fakes::memory_now();
  std::barrier called(kThreads + 1), done(kThreads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&] {
      calls.make();
      called.arrive_and_wait();
      done.arrive_and_wait();
    });
  called.arrive_and_wait();
  kx_fakes::Memory alive = kx_fakes::memory_now();
  done.arrive_and_wait();
  for (auto& t : pool) t.join();
  std::printf("%ld %ld\n", (alive.rss_kb - before.rss_kb) / kThreads,
              (alive.virtual_kb - before.virtual_kb) / kThreads);
  return 0;
}

std::string child(const Options& o, const std::vector<std::string>& what) {
  std::vector<std::string> args = {"--tools", o.tools, "--scale", std::to_string(o.scale), "--child"};
  args.insert(args.end(), what.begin(), what.end());
  std::string out = kx_bench::run_child(args);
  return out.empty() ? "failed" : out.substr(0, out.find('\n'));
}

int compare(const Options& o) {
  std::printf("The profiler at its limits and per thread (%s)\n\n", o.tools.c_str());
  std::printf("%-44s %s\n", "retain + release pair, ns", "");
  for (long alive : {100000L, 200000L, 300000L})
    std::printf("  %-42s %s\n", (std::to_string(alive) + " objects alive").c_str(),
                child(o, {"objects", std::to_string(alive)}).c_str());
  std::printf("%-44s %s\n", "launch with commands waiting, ns", "below the limit, past it");
  std::printf("  %-42s %s\n", "262,144 commands kept", child(o, {"pending"}).c_str());
  std::printf("%-44s %s\n", "10,000 threads one after another", "resident kB, address space kB");
  std::printf("  %-42s %s\n", "without the profiler", child(o, {"churn", "off"}).c_str());
  std::printf("  %-42s %s\n", "with it", child(o, {"churn", "on"}).c_str());
  std::printf("%-44s %s\n", "200 live threads, per thread", "resident kB, address space kB");
  std::printf("  %-42s %s\n", "without the profiler", child(o, {"live", "off"}).c_str());
  std::printf("  %-42s %s\n", "with it", child(o, {"live", "on"}).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> what;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tools" && i + 1 < argc) o.tools = argv[++i];
    else if (a == "--scale" && i + 1 < argc) o.scale = std::stod(argv[++i]);
    else if (a == "--child") what.assign(argv + i + 1, argv + argc), i = argc;
    else {
      std::fprintf(stderr, "usage: %s [--tools library] [--scale F]\n", argv[0]);
      return 2;
    }
  }
  if (what.empty()) return compare(o);
  if (what[0] == "objects" && what.size() == 2) return objects(o, std::stol(what[1]));
  if (what[0] == "pending") return pending(o);
  if (what[0] == "churn" && what.size() == 2) return churn(o, what[1] == "on");
  if (what[0] == "live" && what.size() == 2) return live(o, what[1] == "on");
  return 2;
}
