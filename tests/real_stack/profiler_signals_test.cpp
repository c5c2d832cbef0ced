// Signals in profiled programs, through the whole stack over the machine's
// own OpenCL platform: a program run with the profiler ends as it would
// without it (by the same signal, with the same handlers of its own, its own
// files untouched), and what was measured reaches the reports when the
// program is stopped with SIGINT, SIGTERM or SIGHUP, or, with periodic
// reports, when it ends without warning. Each program runs in a child
// process of its own with an alarm that fails a hang.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"
#include "kx_trace_check.h"

namespace {

namespace fs = std::filesystem;

using kx_test::read_text;

// A program's run: its folder (reports, log, what it wrote itself) and how
// it ended. The log goes to standard error, redirected to `log` in the
// folder, so that it needs no descriptor above 2.
struct SignalRun {
  fs::path folder;
  std::string ended;
  SignalRun(const std::function<void(const fs::path&)>& program, const std::string& extra, bool profiler = true) {
    char pattern[] = "/tmp/kx-signals-XXXXXX";
    folder = mkdtemp(pattern);
    std::string properties = extra;
    if (profiler)
      properties += ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder.string();
    ended = kx_test::how_child_ends(
        [&] {
          int log = open((folder / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          dup2(log, 2);
          close(log);
          setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
          setenv("XDG_STATE_HOME", folder.c_str(), 1);  // never the user's own state folder
          program(folder);
        },
        120);
  }
  ~SignalRun() {
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) fs::remove_all(folder, ignored);  // kept to look at
  }
  std::string log() const { return read_text(folder / "log"); }
  std::string report(const char* name) const { return read_text(folder / name); }
};

// The last number on `name`'s row of a report (the Untimed column), or -1.
long long last_of(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    long long last = -1;
    if (!(fields >> first) || first != name) continue;
    for (std::string field; fields >> field;) last = std::atoll(field.c_str());
    return last;
  }
  return -1;
}

// The calls the host report counts, or -1.
long long host_calls(const std::string& host) {
  return host.rfind("Host timing: ", 0) == 0 ? std::atoll(host.c_str() + 13) : -1;
}

// The number after `name` on its row of a report, or -1.
long long count_of(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    long long count;
    if (fields >> first && first == name && fields >> count) return count;
  }
  return -1;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until `path` holds `text` `times` times, for the deadline of 30 s
// at most; past it, says what it waited for and returns false.
bool wait_for(const fs::path& path, const std::string& text, std::size_t times = 1) {
  const auto give_up = std::chrono::steady_clock::now() + kx_test::deadline(std::chrono::seconds(30));
  while (occurrences(read_text(path), text) < times) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "hang: %s: '%s' not %zu times in %s within its deadline, 30 s x %g\n",
                   kx_test::current_case().c_str(), text.c_str(), times, path.c_str(), kx_test::time_factor());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const char* kSource = "kernel void add(global int* data) { data[get_global_id(0)] += 1; }\n";

// A queue and a kernel over a small buffer.
struct Work {
  kx_test::Device d;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_kernel add = nullptr;
  size_t n = 64;
  bool make() {
    cl_int status;
    if (!kx_test::first_device(&d)) return false;
    context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
    queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
    cl_program program = clCreateProgramWithSource(context, 1, &kSource, nullptr, &status);
    if (clBuildProgram(program, 1, &d.device, nullptr, nullptr, nullptr) != CL_SUCCESS) return false;
    add = clCreateKernel(program, "add", &status);
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, n * sizeof(int), nullptr, &status);
    clSetKernelArg(add, 0, sizeof buffer, &buffer);
    return queue && add;
  }
  cl_int launch(cl_uint waits = 0, const cl_event* wait_list = nullptr) {
    return clEnqueueNDRangeKernel(queue, add, 1, nullptr, &n, nullptr, waits, wait_list, nullptr);
  }
};

// A handler of the program's own.
std::atomic<int> program_handled{0};
void program_handler(int) { program_handled.fetch_add(1); }

// The first call binds the stack and starts the profiler.
void first_call() {
  cl_uint count = 0;
  clGetPlatformIDs(0, nullptr, &count);
}

// A fault signal as the window signal would run its faulting instruction
// again for ever, or swallow the program's own raise: each is refused, and
// the program ends as it does without the profiler.
TEST(ProfilerSignals, OnlyUserAndRealTimeSignalsAreTakenAsTheWindowSignal) {
  struct Case {
    int number;
    void (*fault)();
  };
  const Case cases[] = {
      {SIGSEGV, [] { *static_cast<volatile int*>(nullptr) = 1; }},
      {SIGBUS, [] { raise(SIGBUS); }},
      {SIGFPE, [] { raise(SIGFPE); }},
      {SIGILL, [] { raise(SIGILL); }},
      {SIGABRT, [] { std::abort(); }},
      {SIGKILL, [] { raise(SIGKILL); }},
  };
  for (const Case& c : cases) {
    auto program = [&](const fs::path&) {
      first_call();
      c.fault();
    };
    SignalRun without(program, "", false);
    SignalRun with(program, "debug.cl.profiler.window_signal=" + std::to_string(c.number));
    EXPECT_EQ(with.ended, without.ended) << "window signal " << c.number << "\n" << with.log();
    EXPECT_NE(with.log().find("debug.cl.profiler.window_signal=" + std::to_string(c.number) +
                              " is not SIGUSR1 (10), SIGUSR2 (12) or a real-time signal"),
              std::string::npos)
        << with.log();
  }
  // The real-time signals as the C library counts them now, where this
  // machine delivers them to a handler at all (an emulator may keep the
  // highest for itself).
  for (int number : {SIGRTMIN, SIGRTMAX}) {
    std::string probe = kx_test::how_child_ends([&] {
      if (signal(number, program_handler) == SIG_ERR) std::_Exit(1);
      raise(number);
      std::_Exit(program_handled.load() == 1 ? 0 : 1);
    });
    if (probe != "exit 0") {
      std::printf("signal %d reaches no handler on this machine: not tried as the window signal\n", number);
      continue;
    }
    SignalRun run(
        [&](const fs::path& folder) {
          first_call();
          raise(number);
          if (!wait_for(folder / "log", "profiling window closed")) std::_Exit(3);
        },
        "debug.cl.profiler.window_signal=" + std::to_string(number));
    EXPECT_EQ(run.ended, "exit 0") << "signal " << number << "\n" << run.log();
  }
}

// Handlers the program installs, before its first call or after it, stay its
// own: its signals reach them, and nothing of the profiler's runs instead.

TEST(ProfilerSignals, TheProgramsOwnHandlersAreNotTakenOver) {
  SignalRun run(
      [](const fs::path& folder) {
        signal(SIGUSR2, program_handler);
        signal(SIGTERM, program_handler);
        signal(SIGHUP, SIG_IGN);
        first_call();
        signal(SIGINT, program_handler);  // after the profiler started
        for (int s : {SIGUSR2, SIGTERM, SIGHUP, SIGINT}) raise(s);
        std::ofstream(folder / "handled") << program_handled.load();
      },
      "debug.cl.profiler.window_signal=" + std::to_string(SIGUSR2));
  EXPECT_EQ(run.ended, "exit 0") << run.log();
  EXPECT_EQ(read_text(run.folder / "handled"), "3");
  EXPECT_NE(run.log().find("window_signal=12: the program handles this signal, which stays its own"), std::string::npos)
      << run.log();
  EXPECT_NE(run.log().find("reports written to"), std::string::npos) << "the run ended as usual\n" << run.log();
}

// A program that closes every descriptor above 2 after its first call (as
// daemons do) and opens files of its own: window signals and the end of the
// run write nothing into them.
TEST(ProfilerSignals, TheWindowNeverWritesToADescriptorOfTheProgram) {
  SignalRun run(
      [](const fs::path& folder) {
        first_call();
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        for (int fd = 3; fd < int(std::min<rlim_t>(limit.rlim_cur, 4096)); ++fd) close(fd);
        std::vector<int> files;
        for (int i = 0; i < 16; ++i) {
          int fd = open((folder / ("own-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (write(fd, "own\n", 4) != 4) std::_Exit(3);
          files.push_back(fd);
        }
        for (int i = 0; i < 4; ++i) {
          raise(SIGUSR2);
          if (!wait_for(folder / "log", "profiling window ", std::size_t(i + 1))) std::_Exit(4);
        }
        std::exit(0);  // the files stay open through the profiler's end
      },
      "debug.cl.profiler.window_signal=" + std::to_string(SIGUSR2));
  EXPECT_EQ(run.ended, "exit 0") << run.log();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(run.report(("own-" + std::to_string(i)).c_str()), "own\n") << "own-" << i;
  EXPECT_EQ(occurrences(run.log(), "profiling window "), 4u) << run.log();
  // The trace's descriptor was one of those closed: it stops, and says so.
  EXPECT_NE(run.log().find("trace.pftrace (cut short: Bad file descriptor)"), std::string::npos) << run.log();
}

// SIGINT, SIGTERM and SIGHUP at their default action: the process ends by the
// same signal as without the profiler, and its reports and its trace hold
// what was measured; commands not read yet are counted without device times.
TEST(ProfilerSignals, AStopSignalEndsTheProcessAsWithoutTheProfilerWithItsReports) {
  KX_REQUIRE_DEVICE();
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SignalRun run(
        [&](const fs::path&) {
          Work w;
          if (!w.make()) std::_Exit(3);
          for (int i = 0; i < 3; ++i) w.launch();
          clFinish(w.queue);
          cl_int status;
          cl_event gate = clCreateUserEvent(w.context, &status);
          for (int i = 0; i < 2; ++i) w.launch(1, &gate);  // cannot run before the end
          kill(getpid(), number);
          for (;;) pause();  // the program would wait here for good
        },
        "");
    EXPECT_EQ(run.ended, "signal " + std::to_string(number)) << run.log();
    std::string host = run.report("host_timing.txt");
    EXPECT_EQ(count_of(host, "clEnqueueNDRangeKernel"), 5) << host << run.log();
    EXPECT_EQ(count_of(host, "clFinish"), 1) << host;
    std::string device = run.report("device_timing.txt");
    EXPECT_EQ(count_of(device, "add"), 5) << device;
    EXPECT_EQ(last_of(device, "add"), 2) << "untimed\n" << device;
    EXPECT_EQ(kx_test::counted_not_kept(run.log(), "commands without device times"), 2) << run.log();
    // The trace is whole: every call, the three commands timed and the two
    // others at their enqueue, each with its flow.
    kx_test::CheckedTrace trace = kx_test::check_trace({run.folder / "trace.pftrace"}, false, true);
    ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
    EXPECT_EQ(trace.sum("slices") - trace.sum("slices", "queue "), host_calls(host)) << trace.counts;
    EXPECT_EQ(trace.sum("slices", "queue "), 3) << trace.counts;
    EXPECT_EQ(trace.sum("instants", "queue "), 2) << trace.counts;
    EXPECT_EQ(trace.flows("started"), 5) << trace.counts;
    EXPECT_EQ(trace.flows("unpaired"), 0) << trace.counts;
    EXPECT_NE(run.log().find("signal " + std::to_string(number) + " (" + sigabbrev_np(number) +
                             "): writing the reports"),
              std::string::npos)
        << run.log();
    // summary.json says how the process ended, with the same counts.
    const nlohmann::json summary = nlohmann::json::parse(run.report("summary.json"), nullptr, false);
    ASSERT_TRUE(summary.is_object()) << run.report("summary.json");
    EXPECT_EQ(summary["ended"], std::string("signal SIG") + sigabbrev_np(number));
    EXPECT_EQ(summary["commands_untimed"], 2);
    EXPECT_EQ(summary["commands"], 5);
  }
}

// A writer that cannot finish (the log it writes to is a full pipe that
// nobody reads) holds up the end of the process for a bounded time only: the
// process still ends by the signal, without the reports of that moment.
TEST(ProfilerSignals, AStuckWriterHoldsUpTheEndForABoundedTimeOnly) {
  SignalRun run(
      [](const fs::path&) {
        first_call();
        int ends[2];
        if (pipe(ends) != 0) std::_Exit(3);
        dup2(ends[1], 2);  // where the log goes; its read end stays open, unread
        fcntl(2, F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(2, block, sizeof block) > 0) {
        }
        fcntl(2, F_SETFL, 0);  // full: the next log line waits for good
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      "");
  EXPECT_EQ(run.ended, "signal 15");
}

// A run that makes no report has nothing to write at a stop: the stop
// signals stay at their default action, as the program sees them and as
// they end it.
TEST(ProfilerSignals, ARunThatMakesNoReportLeavesTheStopSignalsAlone) {
  SignalRun run(
      [](const fs::path& folder) {
        first_call();
        std::string actions;
        for (int s : {SIGINT, SIGTERM, SIGHUP}) {
          struct sigaction now {};
          sigaction(s, nullptr, &now);
          actions += (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL ? "taken " : "default ";
        }
        std::ofstream(folder / "actions") << actions;
        raise(SIGTERM);
        std::_Exit(3);
      },
      "debug.cl.profiler.host_timing=0,debug.cl.profiler.device_timing=0,debug.cl.profiler.timeline=0,"
      "debug.cl.profiler.errors=0,debug.cl.profiler.leaks=0,debug.cl.profiler.html_report=0");
  EXPECT_EQ(run.ended, "signal 15") << run.log();
  EXPECT_EQ(read_text(run.folder / "actions"), "default default default ");
  EXPECT_EQ(occurrences(run.log(), "writing the reports"), 0u) << run.log();
}

// A fork child of a profiled process is not profiled: a stop signal ends it
// at once, by that signal, and writes nothing.
TEST(ProfilerSignals, AForkChildEndsAtOnceByAStopSignal) {
  SignalRun run(
      [](const fs::path& folder) {
        first_call();
        std::string child = kx_test::how_child_ends([] {
          raise(SIGTERM);
          std::_Exit(3);
        });
        std::ofstream(folder / "child") << child;
      },
      "");
  EXPECT_EQ(run.ended, "exit 0") << run.log();
  EXPECT_EQ(read_text(run.folder / "child"), "signal 15");
  EXPECT_EQ(occurrences(run.log(), "writing the reports"), 0u) << run.log();
  EXPECT_EQ(occurrences(run.log(), "reports written to"), 1u) << "the parent's only\n" << run.log();
}

// With periodic reports a process that ends without warning (_exit, as
// SIGKILL would end it) keeps what was measured up to the last interval,
// and the trace what it streamed up to its last flush.
TEST(ProfilerSignals, PeriodicReportsOutliveAnEndWithoutWarning) {
  KX_REQUIRE_DEVICE();
  SignalRun run(
      [](const fs::path& folder) {
        Work w;
        if (!w.make()) std::_Exit(3);
        for (int i = 0; i < 4; ++i) w.launch();
        clFinish(w.queue);
        // A rewrite after these calls holds them (each file is replaced whole,
        // one after another), and a flush of the trace too: it decodes with
        // every call and the four commands (the checker runs in a child, which
        // is not profiled).
        if (!wait_for(folder / "host_timing.txt", "clFinish ") || !wait_for(folder / "device_timing.txt", "add ") ||
            !wait_for(folder / "summary.json", "\"clFinish\""))
          std::_Exit(4);
        for (int tries = 0;; ++tries) {
          kx_test::CheckedTrace trace = kx_test::check_trace({folder / "trace.pftrace"}, false, true);
          long long calls = host_calls(read_text(folder / "host_timing.txt"));
          if (trace.passed() && trace.sum("slices", "queue ") == 4 && trace.sum("slices") - 4 == calls) break;
          if (tries == 300) std::_Exit(5);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::_Exit(0);
      },
      "debug.cl.profiler.report_interval=1");
  EXPECT_EQ(run.ended, "exit 0") << run.log();
  std::string host = run.report("host_timing.txt");
  EXPECT_EQ(count_of(host, "clEnqueueNDRangeKernel"), 4) << host << run.log();
  EXPECT_EQ(count_of(run.report("device_timing.txt"), "add"), 4);
  kx_test::CheckedTrace trace = kx_test::check_trace({run.folder / "trace.pftrace"}, false, true);
  ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
  EXPECT_EQ(trace.sum("slices", "queue "), 4) << trace.counts;
  EXPECT_EQ(trace.sum("slices") - 4, host_calls(host)) << trace.counts;
  EXPECT_NE(run.log().find("the reports are rewritten every 1 seconds"), std::string::npos) << run.log();
  EXPECT_EQ(occurrences(run.log(), "reports written to"), 0u) << "no final reports after _exit";
  // Its summary is a rewrite's: the process was still running.
  const nlohmann::json summary = nlohmann::json::parse(run.report("summary.json"), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << run.report("summary.json");
  EXPECT_EQ(summary["ended"], "running");
  EXPECT_EQ(summary["kernels"][0]["count"], 4);
}

}  // namespace
