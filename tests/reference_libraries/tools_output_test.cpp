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
#include <gtest/gtest.h>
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

// A scratch folder of the test's own, removed unless the case failed.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/kx-tools-output-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) fs::remove_all(path, ignored);
  }
  fs::path path;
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

// Runs `run` in this process, its log (standard error) going to `log`.
void profile_here(const Profiled& run, const fs::path& log) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(fd, 2);
  close(fd);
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

// Runs `run` in a child: how it ended ("exit 0", "signal 14" for a hang).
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
    // The trace is made new: whatever holds its name is never opened.
    EXPECT_NE(text.find((scratch.path / form.name).string() + " exists: left as it is, no trace written"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("reports in " + scratch.path.string() + ": written: device_timing.txt, leaks.txt, report.html; " +
                        "not written: host_timing.txt (File exists), " + form.name + " (File exists)"),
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
        << name << "\n" << text;
  EXPECT_NE(text.find((scratch.path / "trace.pftrace").string() + " exists: left as it is, no trace written"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("written: device_timing.txt, report.html; not written: host_timing.txt (File exists), leaks.txt (File exists), "
                      "trace.pftrace (File exists)"), std::string::npos) << text;
  EXPECT_EQ(leftovers(scratch.path), "");
}

// A file size limit the trace reaches while it streams: the write that
// would pass it is not made (the kernel would end the program with SIGXFSZ,
// whose action is left at its default here), the failure is logged, the
// trace keeps whole events up to it (it decodes, and what it holds and what
// is counted as not kept are every call), the reports are written, and the
// closing line says the trace was cut short.
TEST(ToolsOutput, AWriteThatFailsIsReportedAndLeavesWholeEvents) {
  Scratch scratch;
  fs::path log = scratch.path / "log";
  const fs::path trace = scratch.path / "trace.pftrace";
  Profiled run = in(scratch.path);
  run.calls = 20000;
  run.before_release = [&] {
    // Once the first calls are on disk, a limit a little past them, and
    // more calls than fit under it.
    for (int waited_ms = 0; fs::file_size(trace) == 0; waited_ms += 10) {
      if (waited_ms > 20000) std::_Exit(5);  // the trace is never flushed
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(fs::file_size(trace) + 64 * 1024);
    setrlimit(RLIMIT_FSIZE, &limit);
    void* library = dlopen(KX_REFERENCE_TOOLS, RTLD_NOW | RTLD_NOLOAD);
    auto finish = reinterpret_cast<cl_int (*)(cl_command_queue)>(dlsym(library, "mCLShimAPI_clFinish"));
    for (int i = 0; i < 20000; ++i) finish(nullptr);
    std::ofstream(scratch.path / "limit") << limit.rlim_cur;
  };
  ASSERT_EQ(run_tools(run, log), "exit 0");
  EXPECT_NE(read_text(scratch.path / "host_timing.txt").find("Host timing: 40000 calls"), std::string::npos);
  std::string text = read_text(log);
  EXPECT_NE(text.find("trace " + trace.string() + ": write failed: File too large; the trace stops here"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("written: host_timing.txt, device_timing.txt, leaks.txt, report.html; "
                      "not written: trace.pftrace (cut short: File too large)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("reports written to"), std::string::npos) << text;
  EXPECT_LE(fs::file_size(trace), std::stoull(read_text(scratch.path / "limit")));
  kx_test::CheckedTrace checked = kx_test::check_trace(trace);
  ASSERT_TRUE(checked.passed()) << checked.ended << ": " << checked.out;
  // Every call: on the trace, dropped by the trace, or (past its thread's
  // ring, which so fast a loop fills) counted off the timeline.
  const long long dropped = kx_test::counted_not_kept(text, "trace events past its size limit");
  const long long off_timeline = kx_test::counted_not_kept(text, "host calls off the timeline");
  EXPECT_GT(checked.sum("slices"), 0);
  EXPECT_GT(dropped, 0) << text;
  EXPECT_EQ(checked.sum("slices") + dropped + off_timeline, 40000) << checked.counts << "\n" << text;
  EXPECT_EQ(leftovers(scratch.path), "");
}

// Three programs with the same output folder end together: every report a
// reader finds there, while they write and after, is one whole file; the
// trace, made new, is the first program's alone, and the others say so.
TEST(ToolsOutput, ThreeProcessesEndingTogetherLeaveWholeReports) {
  Scratch scratch;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t child = fork();
    if (child == 0) {
      alarm(30);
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
  for (int exited = 0; exited < 3;) {
    read_all();
    int status = 0;
    pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << done;
      ++exited;
    }
  }
  read_all();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // One trace, one child's whole run: its thread's track, named with its
  // id, holds its 20000 calls but those its log counts off the timeline
  // (past its ring, which so fast a loop fills).
  kx_test::CheckedTrace trace = kx_test::check_trace(scratch.path / "trace.pftrace");
  ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
  ASSERT_EQ(trace.tracks().size(), 1u) << trace.counts;
  const std::string track = trace.tracks().begin().key();
  pid_t writer = std::atoi(track.c_str() + track.rfind('(') + 1);
  auto child = std::find(children.begin(), children.end(), writer);
  ASSERT_NE(child, children.end()) << track;
  std::string writer_log = read_text(scratch.path / ("log" + std::to_string(child - children.begin())));
  EXPECT_EQ(trace.sum("slices") + kx_test::counted_not_kept(writer_log, "host calls off the timeline"), 20000)
      << trace.counts << "\n" << writer_log;
  int refused = 0;
  for (int c = 0; c < 3; ++c) {
    std::string log = read_text(scratch.path / ("log" + std::to_string(c)));
    refused += log.find("trace.pftrace exists: left as it is, no trace written") != std::string::npos &&
               log.find("not written: trace.pftrace (File exists)") != std::string::npos;
  }
  EXPECT_EQ(refused, 2);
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
      {"state_home", (s / "x/state").string(), (s / "home").string(), (s / "tmp").string(), s / "x/state/vireon-profiler"},
      {"relative_state_home_ignored", "state", (s / "home").string(), "", s / "home/.local/state/vireon-profiler"},
      {"home", "", (s / "home").string(), "", s / "home/.local/state/vireon-profiler"},
      {"neither", "", "", (s / "tmp").string(), s / "tmp" / ("vireon-profiler-" + kUid)},
      {"home_cannot_be_made", "", (s / "a file/home").string(), (s / "tmp").string(), s / "tmp" / ("vireon-profiler-" + kUid)},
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

}  // namespace
