// The reference platform services library: the panel record follows its two
// settings, log lines keep logcat's threadtime layout, never mix across
// threads and are cut safely, and the string functions keep their contracts.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kx_test_support.h"

namespace {

struct Services {
  int (*strncmp)(const char*, const char*, size_t);
  void* (*panel)();
  size_t (*strlcpy)(char*, const char*, size_t);
  int (*alog)(int, const char*, const void*, int, const char*, const char*, ...);
  unsigned long long (*lines_not_written)();
};

// Loads the library with the given properties (read once, on first use).
Services load(const std::string& properties) {
  setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
  unsetenv("OPENCLWRAPPER_VENDOR_ROOT");
  void* library = dlopen(KX_REFERENCE_DVK, RTLD_NOW);
  EXPECT_NE(library, nullptr) << dlerror();
  Services s{};
  s.strncmp = reinterpret_cast<decltype(s.strncmp)>(dlsym(library, "os_strncmp"));
  s.panel = reinterpret_cast<decltype(s.panel)>(dlsym(library, "get_panel_settings"));
  s.strlcpy = reinterpret_cast<decltype(s.strlcpy)>(dlsym(library, "os_strlcpy"));
  s.alog = reinterpret_cast<decltype(s.alog)>(dlsym(library, "os_alog"));
  s.lines_not_written = reinterpret_cast<decltype(s.lines_not_written)>(dlsym(library, "os_alog_lines_not_written"));
  return s;
}

std::string temporary_file() {
  char path[] = "/tmp/kx_dvk_log_XXXXXX";
  close(mkstemp(path));
  return path;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "MM-DD HH:MM:SS.mmm   PID   TID E Vireon-UNKNOWN: worker:4T thread T line N"
bool is_threadtime_line(const std::string& line) {
  int month, day, hour, minute, second, millis, pid, tid, source_line, thread, number, end = 0;
  char level;
  int fields = std::sscanf(line.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %d %d %c Vireon-UNKNOWN: worker:%d thread %d line %d%n",
                           &month, &day, &hour, &minute, &second, &millis, &pid, &tid, &level, &source_line, &thread,
                           &number, &end);
  return fields == 12 && std::size_t(end) == line.size() && line[2] == '-' && line[5] == ' ' && line[14] == '.' &&
         level == 'E' && pid == int(getpid()) && source_line == 40 + thread;
}

struct PanelCase {
  const char* properties;
  bool trace, profiler_default;
};
void PrintTo(const PanelCase& c, std::ostream* os) { *os << '"' << c.properties << '"'; }

class Panel : public testing::TestWithParam<PanelCase> {};

TEST_P(Panel, FieldsFollowTheirSettings) {
  Services s = load(GetParam().properties);
  const auto* record = static_cast<const unsigned char*>(s.panel());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ((record[0x111] & 0x20) != 0, GetParam().trace);
  std::uint32_t word;
  std::memcpy(&word, record + 0x238, sizeof word);
  EXPECT_EQ((word & 1) != 0, GetParam().profiler_default);
  EXPECT_EQ(s.panel(), record) << "the record never moves";
}

INSTANTIATE_TEST_SUITE_P(
    ReferenceServices, Panel,
    testing::Values(PanelCase{"", false, false}, PanelCase{"debug.dvk.trace_driver_calls=1", true, false},
                    PanelCase{"debug.dvk.profiler_default=1", false, true},
                    PanelCase{"debug.dvk.trace_driver_calls=1,debug.dvk.profiler_default=1", true, true},
                    PanelCase{"debug.dvk.trace_driver_calls=0,debug.dvk.profiler_default=no", false, false}));

TEST(ReferenceServices, LogLinesFromManyThreadsNeverMix) {
  std::string log = temporary_file();
  Services s = load("debug.dvk.log_file=" + log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) s.alog(2, "Vireon-UNKNOWN", nullptr, 40 + t, "worker", "thread %d line %d\n", t, i);
    });
  for (auto& t : threads) t.join();
  auto lines = lines_of(log);
  EXPECT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) EXPECT_TRUE(is_threadtime_line(line)) << line;
  unlink(log.c_str());
}

TEST(ReferenceServices, AnOverlongMessageIsCutToOneLine) {
  std::string log = temporary_file();
  Services s = load("debug.dvk.log_file=" + log);
  const std::string huge(5000, 'x');
  s.alog(1, "Vireon-UNKNOWN", nullptr, 7, "clGetPlatformIDs", "%s tail\n", huge.c_str());
  s.alog(1, "Vireon-UNKNOWN", nullptr, 8, "clGetPlatformIDs", "after");
  auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), 1024u);
  EXPECT_NE(lines[0].find(" F Vireon-UNKNOWN: clGetPlatformIDs:7 xxxx"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" F Vireon-UNKNOWN: clGetPlatformIDs:8 after"), std::string::npos) << lines[1];
  unlink(log.c_str());
}

// A log file that cannot be written safely (a FIFO that nobody reads, a
// dangling symbolic link) is not opened: the line goes nowhere, nothing
// blocks and nothing is created.
class HostileLogFile : public testing::TestWithParam<const char*> {};

TEST_P(HostileLogFile, IsRefusedWithoutBlockingOrCreatingAnything) {
  char dir[] = "/tmp/kx_dvk_hostile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/log", target = std::string(dir) + "/target";
  if (std::string(GetParam()) == "fifo")
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  else
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  std::string end = kx_test::how_child_ends(
      [&] {
        Services s = load("debug.dvk.log_file=" + log);
        s.alog(1, "Vireon-UNKNOWN", nullptr, 7, "clGetPlatformIDs", "a line");
      },
      10);
  EXPECT_EQ(end, "exit 0");
  EXPECT_FALSE(std::filesystem::exists(target));
  std::filesystem::remove_all(dir);
}
INSTANTIATE_TEST_SUITE_P(Kinds, HostileLogFile, testing::Values("fifo", "dangling symlink"),
                         [](const auto& info) { return std::string(info.param) == "fifo" ? "Fifo" : "DanglingSymlink"; });

// Standard error a pipe whose reader is gone: a log line raises no SIGPIPE
// in the program, whatever it does with that signal, and leaves one it had
// pending as it was; the line is counted as not written. One program per
// case in a child, under a timeout.
TEST(ReferenceServices, ALineToAPipeWithoutReaderRaisesNoSignal) {
  static volatile sig_atomic_t handled = 0;
  struct Case {
    const char* name;
    bool handler, blocked, pending_before;
  };
  const Case cases[] = {
      {"default_action", false, false, false},  // would end the program (status 141 in a shell)
      {"handler", true, false, false},          // would run it
      {"blocked", false, true, false},          // would leave one pending
      {"blocked_and_pending", false, true, true},
  };
  for (const Case& c : cases) {
    std::string end = kx_test::how_child_ends(
        [&] {
          int ends[2];
          if (pipe(ends) != 0) std::_Exit(2);
          close(ends[0]);
          dup2(ends[1], 2);
          close(ends[1]);
          if (c.handler) signal(SIGPIPE, [](int) { handled = 1; });
          sigset_t pipe_signal, pending;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          if (c.blocked) sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
          if (c.pending_before) raise(SIGPIPE);
          Services s = load("");
          int results = s.alog(2, "Vireon-UNKNOWN", nullptr, 7, "clFinish", "one") +
                        s.alog(2, "Vireon-UNKNOWN", nullptr, 8, "clFinish", "two");
          if (handled) std::_Exit(3);
          sigpending(&pending);
          if (sigismember(&pending, SIGPIPE) != c.pending_before) std::_Exit(4);
          std::_Exit(results == -2 && s.lines_not_written() == 2 ? 0 : 5);
        },
        10);
    EXPECT_EQ(end, "exit 0") << c.name << " (3: the handler ran, 4: pending changed, 5: not counted)";
  }
}

// A program that closes its descriptors and opens files of its own, one of
// which takes the number the log wrote to (standard error, or the log
// file), keeps its files as it wrote them: the lines from then on are
// counted as not written. Standard error given back the file the log first
// wrote to gets the lines again.
TEST(ReferenceServices, ALineNeverGoesIntoAFileThatTookTheLogsPlace) {
  char dir[] = "/tmp/kx_dvk_replaced_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  constexpr int kOwn = 8;
  for (bool log_file : {false, true}) {
    const char* name = log_file ? "log file" : "standard error";
    const std::string first = std::string(dir) + "/first", own = std::string(dir) + "/own.";
    std::string end = kx_test::how_child_ends(
        [&] {
          int fd = open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
          if (fd < 0) std::_Exit(2);
          if (!log_file) dup2(fd, 2);
          close(fd);
          Services s = load(log_file ? "debug.dvk.log_file=" + first : "");
          s.alog(2, "Vireon-UNKNOWN", nullptr, 7, "clFinish", "to the first file");
          int saved = fcntl(2, F_DUPFD, 100);
          for (int d = log_file ? 3 : 2; d < 100; ++d) close(d);
          for (int i = 0; i < kOwn; ++i) {  // from 2 on, or from 3 on: one takes the log's number
            int mine = open((own + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (mine < 0) std::_Exit(3);
          }
          if (s.alog(2, "Vireon-UNKNOWN", nullptr, 8, "clFinish", "into the program's file") != -1) std::_Exit(4);
          for (int i = 0; i < kOwn; ++i)
            if (write((log_file ? 3 : 2) + i, "mine\n", 5) != 5) std::_Exit(5);
          if (!log_file) {
            dup2(saved, 2);
            s.alog(2, "Vireon-UNKNOWN", nullptr, 9, "clFinish", "to the first file again");
          }
          std::_Exit(s.lines_not_written() == 1 ? 0 : 6);
        },
        10);
    EXPECT_EQ(end, "exit 0") << name << " (4: written, 6: not counted)";
    for (int i = 0; i < kOwn; ++i)
      EXPECT_EQ(lines_of(own + std::to_string(i)), std::vector<std::string>{"mine"}) << name << ", file " << i;
    std::vector<std::string> lines = lines_of(first);
    ASSERT_EQ(lines.size(), log_file ? 1u : 2u) << name;
    EXPECT_NE(lines[0].find("clFinish:7 to the first file"), std::string::npos) << lines[0];
    if (!log_file) {
      EXPECT_NE(lines[1].find("clFinish:9 to the first file again"), std::string::npos) << lines[1];
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ReferenceServices, StringFunctionsKeepTheirContracts) {
  Services s = load("");
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(s.strlcpy(buffer, "longer string", sizeof buffer), 13u);
  EXPECT_STREQ(buffer, "longer ");
  EXPECT_EQ(s.strlcpy(buffer, "ab", sizeof buffer), 2u);
  EXPECT_STREQ(buffer, "ab");
  buffer[0] = '#';
  EXPECT_EQ(s.strlcpy(buffer, "abc", 0), 3u);
  EXPECT_EQ(buffer[0], '#') << "a size of 0 writes nothing";
  EXPECT_EQ(s.strncmp("clFoo", "clFoo", 6), 0);
  EXPECT_NE(s.strncmp("clFoo", "clFooKHR", 6), 0);
  EXPECT_EQ(s.strncmp("clFooKHR", "clFoo", 5), 0);
}

}  // namespace
