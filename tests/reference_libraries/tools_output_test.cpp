// Where the reference tools library puts its reports and how it writes them:
// the default folder of the user's own, made new and never through a link;
// final names that are not regular files left alone, and the trace made new
// at a name nothing holds; failed writes reported as failed; each report
// replaced whole. Every case runs the library in a
// child process of its own (started with stand-ins for the driver tier, as
// the front library would), under an alarm that fails a hang, and reads
// the child's log from its standard error.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_test_support.h"
#include "kx_trace_check.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kx_test::read_text;

cl_int fake_finish(cl_command_queue) { return CL_SUCCESS; }
cl_int fake_other() { return CL_INVALID_OPERATION; }
void fake_select(int) {}
cl_kernel fake_create_kernel(cl_program, const char*, cl_int* status) {
  if (status) *status = CL_SUCCESS;
  static int kernel;
  return reinterpret_cast<cl_kernel>(&kernel);
}
void* driver_symbol(const char* name) {
  if (std::string(name) == "mCLDrvAPI_clFinish") return reinterpret_cast<void*>(&fake_finish);
  if (std::string(name) == "mCLDrvAPI_clCreateKernel") return reinterpret_cast<void*>(&fake_create_kernel);
  if (std::string(name) == "mclToolsJumpTableSelectTarget") return reinterpret_cast<void*>(&fake_select);
  return reinterpret_cast<void*>(&fake_other);
}

// A scratch folder of the case's own, removed unless the case failed.
struct Scratch : kx_test::ScratchFolder {
  Scratch() : ScratchFolder("tools-output") {}
};

// One profiled run in a child: the tools library started with `properties`
// (and the environment `environment` sets), `calls` calls of clFinish, then
// `before_release` and the release, `runs` times over.
struct Profiled {
  std::string properties;
  std::vector<std::pair<std::string, std::string>> environment;  // "" unsets
  int calls = 3;
  int runs = 1;
  fs::path current;    // the current folder, if not this process's
  std::string kernel;  // a kernel made first, by this name
  std::function<void()> before_release = [] {};
};

// Runs `run` in this process, its log (standard error) going to `log`;
// with standard output and error closed where `log` is empty, and left as
// they are where it is "-".
void profile_here(const Profiled& run, const fs::path& log) {
  if (log.empty()) {
    close(1), close(2);
  } else if (log != "-") {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  setenv("OPENCLWRAPPER_PROPERTIES", run.properties.c_str(), 1);
  if (!run.current.empty() && chdir(run.current.c_str()) != 0) std::_Exit(4);
  for (const auto& [name, value] : run.environment)
    value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
  void* library = dlopen(KX_REFERENCE_TOOLS, RTLD_NOW);
  if (!library) std::_Exit(3);
  auto init = reinterpret_cast<void (*)(void* (*)(const char*))>(dlsym(library, "mclToolsInit"));
  auto release = reinterpret_cast<void (*)(void*)>(dlsym(library, "mclToolsRelease"));
  auto finish = reinterpret_cast<cl_int (*)(cl_command_queue)>(dlsym(library, "mCLShimAPI_clFinish"));
  auto create_kernel =
      reinterpret_cast<cl_kernel (*)(cl_program, const char*, cl_int*)>(dlsym(library, "mCLShimAPI_clCreateKernel"));
  for (int r = 0; r < run.runs; ++r) {
    init(driver_symbol);
    if (!run.kernel.empty()) create_kernel(nullptr, run.kernel.c_str(), nullptr);
    for (int i = 0; i < run.calls; ++i) finish(nullptr);
    run.before_release();
    release(nullptr);
  }
}

// Runs `run` in a child: how it ended ("exit 0", or "hang: ..." past its deadline).
std::string run_tools(const Profiled& run, const fs::path& log, unsigned seconds = 30) {
  return kx_test::how_child_ends([&] { profile_here(run, log); }, seconds);
}

// A run with its reports in `folder`.
Profiled in(const fs::path& folder) {
  Profiled run;
  run.properties = "debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder.string();
  return run;
}

// The names in `folder`.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Files whose names start with a dot: the temporary files of a writing.
std::string leftovers(const fs::path& folder) {
  std::string found;
  for (const std::string& name : names_in(folder))
    if (name[0] == '.') found += name + " ";
  return found;
}

// The trace's name in each form, with the property that asks for it.
struct TraceForm {
  const char* property;
  const char* name;
};
const TraceForm kTraceForms[] = {{"", "trace.pftrace"}, {",debug.cl.profiler.timeline_json=1", "timeline.json"}};

// The name the run's trace took where `taken` (a name that was there) is
// left alone, as the log says it; "" when the log says none.
std::string trace_taken_instead(const std::string& log, const fs::path& taken) {
  const std::string said = taken.string() + " exists: this run's trace is ";
  std::size_t at = log.find(said);
  if (at == std::string::npos) return "";
  at += said.size();
  return log.substr(at, log.find('\n', at) - at);
}

TEST(ToolsOutput, FifosAtTwoReportNamesAreLeftAloneAndTheOtherReportsWritten) {
  for (const TraceForm& form : kTraceForms) {
    SCOPED_TRACE(form.name);
    Scratch scratch;
    for (const char* name : {form.name, "host_timing.txt"}) ASSERT_EQ(mkfifo((scratch.path / name).c_str(), 0644), 0);
    fs::path log = scratch.path / "log";
    Profiled run = in(scratch.path);
    run.properties += form.property;
    ASSERT_EQ(run_tools(run, log, 10), "exit 0") << "a FIFO without a reader was opened";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(scratch.path / form.name)));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(scratch.path / "host_timing.txt")));
    EXPECT_NE(read_text(scratch.path / "device_timing.txt").find("Device timing by kernel"), std::string::npos);
    EXPECT_NE(read_text(scratch.path / "leaks.txt").find("Leaks:"), std::string::npos);
    std::string text = read_text(log);
    EXPECT_NE(text.find((scratch.path / "host_timing.txt").string() + " is a FIFO: left as it is"), std::string::npos)
        << text;
    // The trace is made new: whatever holds its name is never opened, and
    // the run's trace takes a name of its own beside it.
    std::string trace = trace_taken_instead(text, scratch.path / form.name);
    ASSERT_NE(trace, "") << text;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch.path / trace))) << trace;
    EXPECT_NE(text.find("reports in " + scratch.path.string() +
                        ": written: device_timing.txt, leaks.txt, report.html, summary.json, " + trace +
                        "; not written: host_timing.txt (File exists)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("reports written to"), std::string::npos) << text;
    EXPECT_EQ(leftovers(scratch.path), "");
  }
}

TEST(ToolsOutput, LinksAndFoldersAtReportNamesAreNeitherFollowedNorReplaced) {
  Scratch scratch;
  fs::path victim = scratch.path / "program's own file";
  std::ofstream(victim) << "the program's data\n";
  fs::create_symlink(victim, scratch.path / "host_timing.txt");
  fs::create_symlink("/dev/full", scratch.path / "trace.pftrace");
  fs::create_directory(scratch.path / "leaks.txt");
  fs::path log = scratch.path / "log";
  ASSERT_EQ(run_tools(in(scratch.path), log), "exit 0");
  EXPECT_EQ(read_text(victim), "the program's data\n");
  EXPECT_EQ(fs::read_symlink(scratch.path / "host_timing.txt"), victim);
  EXPECT_EQ(fs::read_symlink(scratch.path / "trace.pftrace"), "/dev/full");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(scratch.path / "leaks.txt")));
  EXPECT_TRUE(fs::is_empty(scratch.path / "leaks.txt"));
  EXPECT_NE(read_text(scratch.path / "device_timing.txt").find("Device timing by kernel"), std::string::npos);
  std::string text = read_text(log);
  for (auto [name, kind] : {std::pair{"host_timing.txt", "a symbolic link"}, std::pair{"leaks.txt", "a folder"}})
    EXPECT_NE(text.find((scratch.path / name).string() + " is " + kind + ": left as it is"), std::string::npos)
        << name << "\n"
        << text;
  std::string trace = trace_taken_instead(text, scratch.path / "trace.pftrace");
  ASSERT_NE(trace, "") << text;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch.path / trace))) << trace;
  EXPECT_NE(text.find("written: device_timing.txt, report.html, summary.json, " + trace +
                      "; not written: host_timing.txt (File exists), leaks.txt (File exists)"),
            std::string::npos)
      << text;
  EXPECT_EQ(leftovers(scratch.path), "");
}

// A file size limit the trace reaches while it streams: the write that
// would pass it is not made (the kernel would end the program with SIGXFSZ,
// whose action is left at its default here), the failure is logged, the
// trace keeps whole events up to it (it decodes, and what it holds and what
// is counted as not kept are every call), the reports are written, and the
// closing line says the trace was cut short. A limit lowered below what the
// trace holds already is the same, not a write past it.
TEST(ToolsOutput, AWriteThatFailsIsReportedAndLeavesWholeEvents) {
  struct Case {
    const char* name;
    long long past_written;         // the limit, in bytes past the trace's size once its first calls are on disk
    int calls_before, calls_after;  // the calls made before it is set and under it
    const char* closing;            // the closing line's account of the files
  };
  // Few calls, flushed whole at the first flush, leave those made under a
  // limit below the trace to the final flush, on the program's thread,
  // where SIGXFSZ is not blocked.
  const char* const cut_short = "trace.pftrace (cut short: File too large)";
  for (Case c :
       {Case{"a little past what is written", 64 * 1024, 20000, 20000,
             "written: host_timing.txt, device_timing.txt, leaks.txt, report.html, summary.json; not written: "},
        // The page is larger than so short a trace.
        Case{"below what is written", -1, 100, 100,
             "written: host_timing.txt, device_timing.txt, leaks.txt, summary.json; not written: report.html (File "
             "too large), "}}) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    fs::path log = scratch.path / "log";
    const fs::path trace = scratch.path / "trace.pftrace";
    Profiled run = in(scratch.path);
    run.calls = c.calls_before;
    run.before_release = [&] {
      // Once the first calls are on disk, the limit, and more calls than
      // fit under it.
      for (int waited_ms = 0; fs::file_size(trace) == 0; waited_ms += 10) {
        if (waited_ms > 20000) std::_Exit(5);  // the trace is never flushed
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = rlim_t(std::int64_t(fs::file_size(trace)) + c.past_written);
      setrlimit(RLIMIT_FSIZE, &limit);
      void* library = dlopen(KX_REFERENCE_TOOLS, RTLD_NOW | RTLD_NOLOAD);
      auto finish = reinterpret_cast<cl_int (*)(cl_command_queue)>(dlsym(library, "mCLShimAPI_clFinish"));
      for (int i = 0; i < c.calls_after; ++i) finish(nullptr);
    };
    ASSERT_EQ(run_tools(run, log), "exit 0");
    EXPECT_NE(read_text(scratch.path / "host_timing.txt")
                  .find("Host timing: " + std::to_string(c.calls_before + c.calls_after) + " calls"),
              std::string::npos);
    std::string text = read_text(log);
    EXPECT_NE(text.find("trace " + trace.string() + ": write failed: File too large; the trace stops here"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(c.closing) + cut_short), std::string::npos) << text;
    EXPECT_EQ(text.find("reports written to"), std::string::npos) << text;
    kx_test::CheckedTrace checked = kx_test::check_trace(trace);
    ASSERT_TRUE(checked.passed()) << checked.ended << ": " << checked.out;
    // Every call: on the trace, dropped by the trace, or (past its thread's
    // ring, which so fast a loop fills) counted off the timeline.
    const long long dropped = kx_test::counted_not_kept(text, "trace events past its size limit");
    const long long off_timeline = kx_test::counted_not_kept(text, "host calls off the timeline");
    EXPECT_GT(checked.sum("slices"), 0);
    EXPECT_GT(dropped, 0) << text;
    EXPECT_EQ(checked.sum("slices") + dropped + off_timeline, c.calls_before + c.calls_after) << checked.counts << "\n"
                                                                                              << text;
    EXPECT_EQ(leftovers(scratch.path), "");
  }
}

// The call log lines the closing summary counts as not written.
std::uint64_t call_lines_dropped(const std::string& log) {
  std::size_t at = log.find("counted, not kept: ");
  if (at == std::string::npos) return ~0ull;
  std::string line = log.substr(at, log.find('\n', at) - at);
  std::size_t end = line.find(" call log lines");
  if (end == std::string::npos) return 0;
  std::size_t start = line.find_last_not_of("0123456789", end - 1) + 1;
  return std::stoull(line.substr(start, end - start));
}

// What a call log written under some limit must be: whole clFinish lines
// only, ending at a line's end, and, with the lines the summary counts as
// not written, all `calls` of them. Empty when it is so.
std::string call_log_faults(const std::string& calls, const std::string& log, std::size_t calls_made) {
  std::string faults;
  if (!calls.empty() && calls.back() != '\n') faults += "the file ends inside a line; ";
  std::vector<std::string> lines = lines_of(calls);
  std::size_t torn = 0;
  for (const std::string& line : lines)
    torn += line.find(" clFinish(command_queue=NULL) -> CL_SUCCESS in ") == std::string::npos || line.size() < 3 ||
            line.compare(line.size() - 3, 3, " us") != 0;
  if (torn) faults += std::to_string(torn) + " lines not whole; ";
  std::uint64_t dropped = call_lines_dropped(log);
  if (lines.size() + dropped != calls_made)
    faults += std::to_string(lines.size()) + " lines written and " + std::to_string(dropped) + " counted, of " +
              std::to_string(calls_made) + "; ";
  if (lines.empty()) faults += "nothing written; ";
  return faults;
}

// The file size limit, as the program sets it when it likes: the call log
// never passes it (the kernel would end the program with SIGXFSZ), writes
// as many whole lines of a block as fit and counts each of the others.
TEST(ToolsOutput, TheCallLogKeepsToTheFileSizeLimitAsItIsAtEachWrite) {
  Scratch scratch;
  constexpr int kCalls = 5000;  // some 300 KB of lines: blocks of 64 KiB written during the calls
  struct Case {
    const char* name;
    bool lowered_later;  // to the file's size and `room` more; else set before the run starts
    std::uint64_t room;
  };
  // Lowered to the file's size, the next write would raise SIGXFSZ; with
  // room for part of a block, it would be cut inside a line.
  for (Case c : {Case{"before_the_run", false, 0}, Case{"lowered_to_part_of_a_block", true, 3000},
                 Case{"lowered_to_the_size", true, 0}}) {
    const fs::path folder = scratch.path / c.name;
    Profiled run = in(folder);
    run.properties += ",debug.cl.profiler.call_log=1,debug.cl.profiler.timeline=0";
    run.calls = kCalls;
    std::uint64_t limit = 16 * 1024;  // as `ulimit -f 16`
    run.before_release = [&] {
      if (!c.lowered_later) return;
      // The lines left in the buffer do not all fit.
      struct stat st;
      if (stat((folder / "calls.txt").c_str(), &st) != 0 || st.st_size == 0) std::_Exit(5);
      limit = std::uint64_t(st.st_size) + c.room;
      rlimit lowered{limit, limit};
      setrlimit(RLIMIT_FSIZE, &lowered);
      std::ofstream(scratch.path / (std::string("limit-") + c.name)) << limit;
    };
    fs::path log = scratch.path / (std::string("log-") + c.name);
    std::string ended = kx_test::how_child_ends([&] {
      if (!c.lowered_later) {
        rlimit low{limit, limit};
        setrlimit(RLIMIT_FSIZE, &low);
      }
      profile_here(run, log);
    });
    ASSERT_EQ(ended, "exit 0") << c.name << " (signal 25: SIGXFSZ)";
    if (c.lowered_later) limit = std::stoull(read_text(scratch.path / (std::string("limit-") + c.name)));
    const std::string calls = read_text(folder / "calls.txt");
    EXPECT_LE(calls.size(), limit) << c.name;
    EXPECT_EQ(call_log_faults(calls, read_text(log), kCalls), "") << c.name;
  }
}

// A file system of `bytes` at `at`, seen by this process alone (a mount
// namespace of its own, in a user namespace of its own where that needs
// one); false where the system allows neither. Single-threaded callers only.
bool private_small_file_system(const fs::path& at, std::size_t bytes) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
    std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
}

// A full file system cuts the call log's write short, inside a line: the
// file is cut back to its last whole line, and each line not in it is
// counted.
TEST(ToolsOutput, OnAFullFileSystemTheCallLogEndsAtTheEndOfALine) {
  Scratch scratch;
  constexpr int kCalls = 5000;
  const fs::path disk = scratch.path / "disk";
  fs::create_directory(disk);
  Profiled run = in(disk / "out");
  run.properties += ",debug.cl.profiler.call_log=1";
  run.calls = kCalls;
  const fs::path log = scratch.path / "log";
  std::string ended = kx_test::how_child_ends([&] {
    if (!private_small_file_system(disk, 40 * 1024)) std::_Exit(77);  // less than one block
    profile_here(run, log);
    // The file system is this child's alone: the file is copied out of it.
    std::ofstream(scratch.path / "calls.txt", std::ios::binary) << read_text(disk / "out/calls.txt");
  });
  if (ended == "exit 77") GTEST_SKIP() << "no mount namespace of this test's own";
  ASSERT_EQ(ended, "exit 0");
  const std::string calls = read_text(scratch.path / "calls.txt");
  EXPECT_EQ(call_log_faults(calls, read_text(log), kCalls), "");
  EXPECT_LE(calls.size(), 40u * 1024);
}

// Three programs with the same output folder end together: every report a
// reader finds there, while they write and after, is one whole file; the
// traces, each made new, are one a program, none over another's.
TEST(ToolsOutput, ThreeProcessesEndingTogetherLeaveWholeReports) {
  Scratch scratch;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t child = fork();
    if (child == 0) {
      alarm(kx_test::deadline_seconds(30));
      close(gate[1]);
      Profiled run = in(scratch.path);
      run.calls = 20000;
      run.before_release = [&] {
        char byte;
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
      };
      profile_here(run, scratch.path / ("log" + std::to_string(c)));
      std::exit(0);
    }
    children.push_back(child);
  }
  close(gate[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // each has made its calls
  close(gate[1]);                                               // and now all release at once
  // A whole report, as each writer makes it: the host report's first line
  // names every call, its last ends.
  int reads = 0, torn = 0;
  auto read_all = [&] {
    if (!fs::exists(scratch.path / "host_timing.txt")) return;
    std::string text = read_text(scratch.path / "host_timing.txt");
    ++reads;
    torn += text.rfind("Host timing: 20000 calls", 0) != 0 || text.back() != '\n';
  };
  // Each ends by itself, or by its alarm, or is killed at the parent's
  // deadline (an emulator's child can hang where its alarm never fires).
  const auto give_up = std::chrono::steady_clock::now() + kx_test::deadline(std::chrono::seconds(40));
  for (int exited = 0; exited < 3;) {
    read_all();
    int status = 0;
    pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      const std::string what = "the writer " + std::to_string(done) + ", one of three";
      EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM
                    ? kx_test::hang_report(what, nullptr, "was ended by its alarm (SIGALRM)", 30)
                    : kx_test::how_status_ended(status),
                "exit 0");
      ++exited;
    } else if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << kx_test::hang_report(std::to_string(3 - exited) + " of the three writers", nullptr,
                                            "were still running and were killed", 40);
      for (pid_t child : children) kill(child, SIGKILL);
      while (waitpid(-1, nullptr, 0) > 0) {
      }
      break;
    }
  }
  read_all();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // A trace for each child's whole run, none over another's: its thread's
  // track, named with its id, holds its 20000 calls but those its log
  // counts off the timeline (past its ring, which so fast a loop fills).
  std::vector<fs::path> traces;
  for (const auto& entry : fs::directory_iterator(scratch.path))
    if (entry.path().extension() == ".pftrace") traces.push_back(entry.path());
  ASSERT_EQ(traces.size(), 3u);
  std::set<pid_t> writers;
  for (const fs::path& path : traces) {
    kx_test::CheckedTrace trace = kx_test::check_trace(path);
    ASSERT_TRUE(trace.passed()) << path << ": " << trace.ended << ": " << trace.out;
    ASSERT_EQ(trace.tracks().size(), 1u) << trace.counts;
    const std::string track = trace.tracks().begin().key();
    pid_t writer = std::atoi(track.c_str() + track.rfind('(') + 1);
    auto child = std::find(children.begin(), children.end(), writer);
    ASSERT_NE(child, children.end()) << track;
    writers.insert(writer);
    std::string writer_log = read_text(scratch.path / ("log" + std::to_string(child - children.begin())));
    EXPECT_EQ(trace.sum("slices") + kx_test::counted_not_kept(writer_log, "host calls off the timeline"), 20000)
        << trace.counts << "\n"
        << writer_log;
  }
  EXPECT_EQ(writers.size(), 3u) << "each trace a child of its own";
  EXPECT_EQ(leftovers(scratch.path), "");
}

// Names of any bytes reach the timeline as valid UTF-8 JSON: a kernel name
// past the kept length is cut between characters, bytes that are no
// character (a thread name the kernel cut inside a character, a process
// name of stray bytes) are replaced by U+FFFD.
TEST(ToolsOutput, TheTimelineIsValidUtf8WhateverTheNames) {
  Scratch scratch;
  std::string e_acute = "\xc3\xa9";
  std::string long_name = "aa";
  for (int i = 0; i < 100; ++i) long_name += e_acute;
  Profiled run = in(scratch.path);
  run.properties += ",debug.cl.profiler.timeline_json=1";
  run.kernel = long_name;
  run.calls = 1;
  static char process_name[] = "x\xff\"y";
  fs::path log = scratch.path / "log";
  std::string ended = kx_test::how_child_ends([&] {
    program_invocation_short_name = process_name;
    pthread_setname_np(pthread_self(), "t\xc3");
    profile_here(run, log);
  });
  ASSERT_EQ(ended, "exit 0");
  std::string text = read_text(scratch.path / "timeline.json");
  json timeline = json::parse(text, nullptr, false);
  ASSERT_FALSE(timeline.is_discarded()) << "not valid UTF-8 JSON";
  std::string kernel, thread, process;
  ASSERT_TRUE(timeline.is_array()) << "a streamed array of events";
  for (const json& e : timeline) {
    if (e["name"] == "clCreateKernel") kernel = e["args"]["kernel"];
    if (e["name"] == "thread_name" && e["tid"] == e["pid"]) thread = e["args"]["name"];
    if (e["name"] == "process_name") process = e["args"]["name"];
  }
  std::string kept = "aa";
  for (int i = 0; i < 46; ++i) kept += e_acute;  // 94 bytes: the most that fits 95 whole
  EXPECT_EQ(kernel, kept);
  EXPECT_EQ(thread.rfind("t\xef\xbf\xbd (", 0), 0u) << thread;
  EXPECT_EQ(process, "x\xef\xbf\xbd\"y");
}

// A program started with its standard output and error closed (`app >&-
// 2>&-`) finds them closed all through the run and after it: no file of the
// profiler's takes their numbers (the call log's stays open to the end),
// where the program's output or the log's lines would go into it.
TEST(ToolsOutput, AProgramWithItsStandardStreamsClosedFindsThemClosed) {
  Scratch scratch;
  Profiled run = in(scratch.path);
  run.properties += ",debug.cl.profiler.call_log=1";
  auto closed = [] { return fcntl(1, F_GETFD) < 0 && fcntl(2, F_GETFD) < 0; };
  run.before_release = [&] {
    if (!closed()) std::_Exit(5);
  };
  std::string ended = kx_test::how_child_ends([&] {
    profile_here(run, "");
    std::_Exit(closed() ? 0 : 6);
  });
  EXPECT_EQ(ended, "exit 0") << "5: open during the run, 6: after it";
  EXPECT_EQ(lines_of(read_text(scratch.path / "calls.txt")).size(), 3u);
  EXPECT_NE(read_text(scratch.path / "host_timing.txt").find("clFinish"), std::string::npos);
}

// Without the services library the profiler writes its log lines itself,
// the same way: standard error a pipe whose reader is gone ends no program
// with SIGPIPE, and a file that takes standard error's number after the
// first line gets none.
TEST(ToolsOutput, TheProfilersOwnLogLinesRaiseNoSignalAndKeepToTheirFile) {
  Scratch scratch;
  Profiled run = in(scratch.path);
  std::string ended = kx_test::how_child_ends([&] {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], 2) != 2) std::_Exit(2);
    close(ends[0]), close(ends[1]);
    profile_here(run, "-");  // its closing lines
  });
  EXPECT_EQ(ended, "exit 0") << "signal " << SIGPIPE << " is SIGPIPE";
  const fs::path first = scratch.path / "first", mine = scratch.path / "mine";
  run.runs = 2;
  run.before_release = [&] {
    static int release = 0;
    if (release++ != 1) return;
    close(2);
    if (open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) != 2 || write(2, "mine\n", 5) != 5) std::_Exit(3);
  };
  ASSERT_EQ(run_tools(run, first), "exit 0");
  EXPECT_NE(read_text(first).find("reports written to"), std::string::npos) << read_text(first);
  EXPECT_EQ(read_text(mine), "mine\n");
}

// The log_file control without the services library: the profiler's own
// lines go to log.txt from its making (those before it, with no library
// to hold them, to standard error). A name already taken in a folder the
// user named (another process's log.txt, a file, a link) is neither
// followed nor written: the process's log is log-<pid>.txt, which says why.
TEST(ToolsOutput, TheLogFileTakesTheProfilersOwnLinesAndIsMadeNewOnly) {
  enum class AtTheName { kNothing, kFile, kLink };
  for (AtTheName at : {AtTheName::kNothing, AtTheName::kFile, AtTheName::kLink}) {
    Scratch scratch;
    const fs::path log = scratch.path / "log.txt", elsewhere = scratch.path / "elsewhere", err = scratch.path / "err";
    if (at == AtTheName::kFile) std::ofstream(log) << "mine\n";
    if (at == AtTheName::kLink) fs::create_symlink(elsewhere, log);
    Profiled run = in(scratch.path);
    run.properties += ",debug.cl.profiler.log_file=Yes,debug.cl.profiler.timeline_events=12k";
    ASSERT_EQ(run_tools(run, err), "exit 0");
    const std::string on_stderr = read_text(err);
    EXPECT_NE(on_stderr.find("timeline_events=12k is not a number"), std::string::npos) << on_stderr;
    EXPECT_EQ(on_stderr.find("reports written to"), std::string::npos) << on_stderr;
    fs::path used = log;
    if (at != AtTheName::kNothing) {
      std::vector<std::string> others;
      for (const std::string& name : names_in(scratch.path))
        if (name.rfind("log-", 0) == 0) others.push_back(name);
      ASSERT_EQ(others.size(), 1u) << "in " << scratch.path;
      used = scratch.path / others[0];
      EXPECT_NE(read_text(used).find(log.string() + " exists (left alone): this process's log is " + others[0]),
                std::string::npos)
          << read_text(used);
    }
    const std::string in_file = read_text(used);
    EXPECT_NE(in_file.find(" I Vireon-Profiler: write_reports:"), std::string::npos) << in_file;
    EXPECT_NE(in_file.find("reports written to " + scratch.path.string()), std::string::npos) << in_file;
    if (at == AtTheName::kFile) {
      EXPECT_EQ(read_text(log), "mine\n");
    } else if (at == AtTheName::kLink) {
      EXPECT_FALSE(fs::exists(elsewhere)) << "the link was followed";
    }
  }
}

// The folder the closing log line names, checked to hold the reports.
fs::path written_to(const std::string& log) {
  const std::string marker = "reports written to ";
  std::size_t at = log.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return log.substr(at, log.find(": ", at) - at);
}

const std::string kProcess = program_invocation_short_name;
const std::string kUid = std::to_string(geteuid());

// The default folder is the user's own, never the current folder: a table
// of environments, each with the folder the run's folder is made in.
TEST(ToolsOutput, TheDefaultFolderFollowsTheUsersStateFolderOrAPrivateTemporaryOne) {
  Scratch scratch;
  const fs::path s = scratch.path;
  std::ofstream(s / "a file") << "";
  fs::create_directories(s / "home");
  struct Case {
    const char* name;
    std::string xdg_state_home, home, tmpdir;  // "" unsets
    fs::path base;
  };
  const Case cases[] = {
      {"state_home", (s / "x/state").string(), (s / "home").string(), (s / "tmp").string(),
       s / "x/state/vireon-profiler"},
      {"relative_state_home_ignored", "state", (s / "home").string(), "", s / "home/.local/state/vireon-profiler"},
      {"home", "", (s / "home").string(), "", s / "home/.local/state/vireon-profiler"},
      {"neither", "", "", (s / "tmp").string(), s / "tmp" / ("vireon-profiler-" + kUid)},
      {"home_cannot_be_made", "", (s / "a file/home").string(), (s / "tmp").string(),
       s / "tmp" / ("vireon-profiler-" + kUid)},
      // A home that does not exist (a service account's /nonexistent) is not made.
      {"home_missing", "", (s / "no home").string(), (s / "tmp").string(), s / "tmp" / ("vireon-profiler-" + kUid)},
  };
  for (const Case& c : cases) {
    fs::path current = s / "current" / c.name;
    fs::create_directories(current);
    fs::create_directories(s / "tmp");
    Profiled run;
    run.properties = "debug.cl.profiler=1";
    run.current = current;
    run.environment = {{"XDG_STATE_HOME", c.xdg_state_home}, {"HOME", c.home}, {"TMPDIR", c.tmpdir}};
    fs::path log = s / (std::string("log-") + c.name);
    ASSERT_EQ(run_tools(run, log), "exit 0") << c.name;
    std::string text = read_text(log);
    fs::path folder = written_to(text);
    EXPECT_EQ(folder.parent_path(), c.base) << c.name << "\n" << text;
    EXPECT_EQ(folder.filename().string().rfind(kProcess + "-", 0), 0u) << folder;
    EXPECT_TRUE(fs::exists(folder / "trace.pftrace")) << c.name;
    EXPECT_TRUE(fs::is_empty(current)) << c.name << ": the current folder was written";
    if (c.base.parent_path() == s / "tmp") {
      EXPECT_EQ(fs::status(c.base).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
    }
    fs::remove_all(c.base);
  }
  EXPECT_FALSE(fs::exists(s / "no home")) << "a home that did not exist was made";
}

// A folder the user names is used as named, a relative one from the
// current folder, and the closing line gives it in full.
TEST(ToolsOutput, ANamedRelativeFolderIsMadeInTheCurrentFolderAndLoggedInFull) {
  Scratch scratch;
  Profiled run;
  run.properties = "debug.cl.profiler=1,debug.cl.profiler.output_dir=out/run";
  run.current = scratch.path;
  fs::create_directory(scratch.path / "out");
  fs::path log = scratch.path / "log";
  ASSERT_EQ(run_tools(run, log), "exit 0");
  std::string text = read_text(log);
  EXPECT_EQ(written_to(text), scratch.path / "out/run") << text;
  EXPECT_TRUE(fs::exists(scratch.path / "out/run/host_timing.txt"));
}

// A folder the user names is made with every missing parent, whether it
// is the reports' own (output_dir) or the one the run's folder goes in
// (output_parent); a folder of the path that exists is the user's, a link
// to a folder included. A file in the way is said and no report written.
TEST(ToolsOutput, ANamedFolderIsMadeWithItsMissingParents) {
  Scratch scratch;
  const fs::path s = scratch.path;
  fs::create_directories(s / "real");
  fs::create_directory_symlink(s / "real", s / "link");
  std::ofstream(s / "a file") << "";
  struct Case {
    const char* name;
    std::string control, value;
    fs::path reports;  // where the closing line says they went ("" for none), or their parent for output_parent
  };
  const Case cases[] = {
      {"absolute", "output_dir", (s / "a/b/c").string(), s / "a/b/c"},
      {"relative", "output_dir", "r/s/t", s / "current/relative/r/s/t"},
      // Known by its real path once made: the link may go.
      {"through_a_link", "output_dir", (s / "link/new/out").string(), s / "real/new/out"},
      {"parent", "output_parent", (s / "p/q").string(), s / "p/q"},
      {"file_in_the_way", "output_dir", (s / "a file/x").string(), ""},
  };
  for (const Case& c : cases) {
    Profiled run;
    run.properties = "debug.cl.profiler=1,debug.cl.profiler." + c.control + "=" + c.value;
    run.current = s / "current" / c.name;
    fs::create_directories(run.current);
    fs::path log = s / (std::string("log-") + c.name);
    ASSERT_EQ(run_tools(run, log), "exit 0") << c.name;
    std::string text = read_text(log);
    fs::path folder = written_to(text);
    if (c.reports.empty()) {
      EXPECT_EQ(folder, fs::path()) << c.name << "\n" << text;
      EXPECT_NE(text.find("cannot make the output folder " + c.value + ": Not a directory"), std::string::npos)
          << c.name << "\n"
          << text;
      continue;
    }
    EXPECT_EQ(c.control == "output_parent" ? folder.parent_path() : folder, c.reports) << c.name << "\n" << text;
    EXPECT_NE(read_text(folder / "host_timing.txt").find("clFinish"), std::string::npos) << c.name << "\n" << text;
  }
  EXPECT_TRUE(fs::exists(s / "real/new/out/host_timing.txt"));
}

// A link planted at the run folder's name is not followed, and an earlier
// run's folder not reused: each run takes the next free name and says so.
TEST(ToolsOutput, APlantedLinkAndAnEarlierRunsFolderGiveTheRunANewName) {
  Scratch scratch;
  const fs::path base = scratch.path / "state/vireon-profiler";
  fs::create_directories(base);
  fs::create_directories(scratch.path / "victim");
  std::ofstream(scratch.path / "victim/host_timing.txt") << "the victim's file\n";
  Profiled run;
  run.properties = "debug.cl.profiler=1,debug.cl.profiler.timeline=0";
  run.environment = {{"XDG_STATE_HOME", (scratch.path / "state").string()}};
  run.runs = 2;
  run.before_release = [&] {
    std::error_code exists;  // planted once, before the first run's writing
    fs::create_directory_symlink(scratch.path / "victim", base / (kProcess + "-" + std::to_string(getpid())), exists);
  };
  fs::path log = scratch.path / "log";
  ASSERT_EQ(run_tools(run, log), "exit 0");
  EXPECT_EQ(read_text(scratch.path / "victim/host_timing.txt"), "the victim's file\n");
  EXPECT_EQ(names_in(scratch.path / "victim"), std::vector<std::string>{"host_timing.txt"});
  std::string text = read_text(log);
  std::vector<std::string> folders;
  for (const std::string& name : names_in(base)) {
    if (fs::is_symlink(base / name)) continue;
    folders.push_back(name);
    EXPECT_NE(read_text(base / name / "host_timing.txt").find("clFinish"), std::string::npos) << name;
  }
  ASSERT_EQ(folders.size(), 2u) << text;
  const std::string first = folders[0].substr(0, folders[0].size() - 2);
  EXPECT_EQ(folders, (std::vector<std::string>{first + "-2", first + "-3"}));
  for (const std::string& name : folders)
    EXPECT_NE(text.find((base / first).string() + " exists (neither reused nor followed): this run's reports go to " +
                        (base / name).string()),
              std::string::npos)
        << text;
}

// Under the temporary folder the per-user folder must be a real folder of
// this user's alone: a planted link and a folder others may enter are
// passed over for the next name.
TEST(ToolsOutput, APerUserTemporaryFolderThatIsNotPrivateIsPassedOver) {
  Scratch scratch;
  const fs::path tmp = scratch.path / "tmp";
  fs::create_directories(tmp);
  fs::create_directories(scratch.path / "victim");
  fs::create_directory_symlink(scratch.path / "victim", tmp / ("vireon-profiler-" + kUid));
  fs::create_directory(tmp / ("vireon-profiler-" + kUid + "-2"));
  fs::permissions(tmp / ("vireon-profiler-" + kUid + "-2"), fs::perms::all);
  Profiled run;
  run.properties = "debug.cl.profiler=1";
  run.environment = {{"XDG_STATE_HOME", ""}, {"HOME", ""}, {"TMPDIR", tmp.string()}};
  fs::path log = scratch.path / "log";
  ASSERT_EQ(run_tools(run, log), "exit 0");
  std::string text = read_text(log);
  EXPECT_EQ(written_to(text).parent_path(), tmp / ("vireon-profiler-" + kUid + "-3")) << text;
  EXPECT_TRUE(fs::is_empty(scratch.path / "victim"));
  EXPECT_TRUE(fs::is_empty(tmp / ("vireon-profiler-" + kUid + "-2")));
  for (const char* name : {"", "-2"})
    EXPECT_NE(text.find((tmp / ("vireon-profiler-" + kUid + name)).string() + " is not a folder of this user's alone"),
              std::string::npos)
        << text;
}

// The run token marks the folder as soon as it is made, before any report
// (here the call log makes it at the start), and none is written without
// one. A parent named through a link is known by its real path: the log
// names it, and the reports reach it after the link is gone.
TEST(ToolsOutput, TheRunTokenMarksTheFolderAtOnceAndALinkedParentIsKnownByItsRealPath) {
  Scratch scratch;
  const fs::path real = scratch.path / "a real, deep folder" / "parent";
  fs::create_directories(real);
  const fs::path link = scratch.path / "l";
  struct Case {
    const char* name;
    std::string token;
  };
  for (const Case& c : {Case{"token", "kxprof-1-0123456789abcdef"}, Case{"none", ""}}) {
    fs::create_directory_symlink(real, link);
    Profiled run;
    run.properties =
        "debug.cl.profiler=1,debug.cl.profiler.call_log=1,debug.cl.profiler.output_parent=" + link.string() +
        (c.token.empty() ? "" : ",debug.cl.profiler.run_token=" + c.token);
    run.before_release = [&] {
      // Exit statuses name what was wrong before the reports were written.
      std::vector<fs::path> folders;
      for (const auto& entry : fs::directory_iterator(real)) folders.push_back(entry.path());
      if (folders.size() != 1) std::_Exit(10);
      if (fs::exists(folders[0] / "run_token.txt") != !c.token.empty()) std::_Exit(11);
      if (fs::exists(folders[0] / "host_timing.txt")) std::_Exit(12);
      fs::remove(link);
    };
    fs::path log = scratch.path / (std::string("log-") + c.name);
    ASSERT_EQ(run_tools(run, log), "exit 0") << c.name;
    const std::string text = read_text(log);
    const fs::path folder = written_to(text);
    EXPECT_EQ(folder.parent_path(), real) << c.name << "\n" << text;
    EXPECT_TRUE(fs::exists(folder / "host_timing.txt")) << c.name;
    if (!c.token.empty()) {
      EXPECT_EQ(read_text(folder / "run_token.txt"), c.token + "\n");
    }
    EXPECT_EQ(leftovers(folder), "") << c.name;
    fs::remove_all(folder);
  }
}

}  // namespace
