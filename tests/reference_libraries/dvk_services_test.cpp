// The reference platform services library: the panel record follows its two
// settings, log lines keep logcat's threadtime layout, never mix across
// threads and are cut safely, and the string functions keep their contracts.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  int (*set_file)(int);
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
  s.set_file = reinterpret_cast<decltype(s.set_file)>(dlsym(library, "os_alog_set_file"));
  return s;
}

std::string temporary_file() {
  char path[] = "/tmp/kx_dvk_log_XXXXXX";
  // mkstemp creates the file and opens it; only the name is wanted, since the library opens the
  // log by itself. The caller unlinks it.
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
  int fields =
      std::sscanf(line.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %d %d %c Vireon-UNKNOWN: worker:%d thread %d line %d%n",
                  &month, &day, &hour, &minute, &second, &millis, &pid, &tid, &level, &source_line, &thread, &number,
                  &end);
  return fields == 12 && std::size_t(end) == line.size() && line[2] == '-' && line[5] == ' ' && line[14] == '.' &&
         level == 'E' && pid == int(getpid()) && source_line == 40 + thread;
}

struct PanelCase {
  const char* properties;
  bool trace, profiler_default;
};
// GoogleTest finds this by argument-dependent lookup and names a failing case by its properties
// instead of dumping the struct's bytes.
void PrintTo(const PanelCase& c, std::ostream* os) { *os << '"' << c.properties << '"'; }

class Panel : public testing::TestWithParam<PanelCase> {};

TEST_P(Panel, FieldsFollowTheirSettings) {
  Services s = load(GetParam().properties);
  const auto* record = static_cast<const unsigned char*>(s.panel());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ((record[0x111] & 0x20) != 0, GetParam().trace);
  std::uint32_t word;
  // Copied out because the record is seen as plain bytes, and reading it through a uint32_t
  // pointer would break the aliasing rules.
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
  // 8 threads of 200 lines. The newline that ends each message must not add an empty line, or the
  // count would be higher.
  EXPECT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) EXPECT_TRUE(is_threadtime_line(line)) << line;
  unlink(log.c_str());
}

TEST(ReferenceServices, AnOverlongMessageIsCutToOneLine) {
  std::string log = temporary_file();
  Services s = load("debug.dvk.log_file=" + log);
  const std::string huge(5000, 'x');
  s.alog(1, "Vireon-UNKNOWN", nullptr, 7, "clGetPlatformIDs", "%s tail\n", huge.c_str());
  // Without a newline of its own, this message must still stand on its own line, which also shows
  // that the cut line before it was properly ended.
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
  if (std::string(GetParam()) == "fifo") ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  else ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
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
INSTANTIATE_TEST_SUITE_P(Kinds, HostileLogFile, testing::Values("fifo", "dangling symlink"), [](const auto& info) {
  return std::string(info.param) == "fifo" ? "Fifo" : "DanglingSymlink";
});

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

void write_line(const Services& s, const char* text) { s.alog(2, "Vireon-UNKNOWN", nullptr, 7, "f", "%s", text); }

// With the profiler's log_file control on, lines wait in memory until a
// file is handed over (os_alog_set_file), then go there first, in order;
// they never reach standard error in between. Each case is one program in
// a child, its standard error a file ("stderr"), the handed file "handed".
TEST(ReferenceServices, HeldLinesGoFirstToTheFileHandedOver) {
  struct Case {
    const char* name;
    const char* properties;
    // What the child does with `s` and the handed file's descriptor; its
    // exit status (0: as expected).
    int (*scenario)(const Services& s, int handed);
    std::vector<std::string> on_stderr, in_handed;  // the lines' messages, in order
  };
  const Case cases[] = {
      {"handed over",
       "debug.cl.profiler.log_file=yes",
       [](const Services& s, int handed) {
         write_line(s, "one");
         write_line(s, "two");
         if (s.set_file(handed) != 0) return 3;
         write_line(s, "three");
         return 0;
       },
       {},
       {"one", "two", "three"}},
      {"only the first file is taken",
       "debug.cl.profiler.log_file=1",
       [](const Services& s, int handed) {
         write_line(s, "one");
         if (s.set_file(handed) != 0) return 3;
         int other = open("other", O_WRONLY | O_CREAT | O_APPEND, 0644);
         if (s.set_file(other) != -1) return 4;
         write_line(s, "two");
         return 0;
       },
       {},
       {"one", "two"}},
      {"no file will come",
       "debug.cl.profiler.log_file=On",
       [](const Services& s, int) {
         write_line(s, "one");
         if (s.set_file(-1) != 0) return 3;
         write_line(s, "two");
         return 0;
       },
       {"one", "two"},
       {}},
      {"none by the exit",
       "debug.cl.profiler.log_file=true",
       [](const Services& s, int) {
         write_line(s, "one");
         write_line(s, "two");
         return 0;  // through exit: the held lines are written then
       },
       {"one", "two"},
       {}},
      {"no hold without the control",
       "debug.cl.profiler.log_file=maybe",
       [](const Services& s, int handed) {
         write_line(s, "one");
         if (s.set_file(handed) != 0) return 3;
         write_line(s, "two");
         return 0;
       },
       {"one"},
       {"two"}},
      {"a fork child writes its own lines where they would go",
       "debug.cl.profiler.log_file=1",
       [](const Services& s, int handed) {
         write_line(s, "parent's");
         pid_t child = fork();
         if (child == 0) {
           write_line(s, "child's");
           _exit(0);
         }
         int status = 0;
         if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return 3;
         if (s.set_file(handed) != 0) return 4;
         return 0;
       },
       {"child's"},
       {"parent's"}},
  };
  for (const Case& c : cases) {
    char dir[] = "/tmp/kx_dvk_held_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = dir;
    std::string end = kx_test::how_child_ends(
        [&] {
          if (chdir(dir) != 0) std::_Exit(2);
          int err = open("stderr", O_WRONLY | O_CREAT | O_APPEND, 0644);
          if (err < 0 || dup2(err, 2) != 2) std::_Exit(2);
          close(err);
          int handed = open("handed", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
          Services s = load(c.properties);
          int status = c.scenario(s, handed);
          if (status != 0) std::_Exit(status);
          std::exit(0);  // the exit handlers and the libraries' destructors run
        },
        10);
    EXPECT_EQ(end, "exit 0") << c.name;
    for (const auto& [file, expected] : {std::pair{"stderr", c.on_stderr}, std::pair{"handed", c.in_handed}}) {
      std::vector<std::string> messages;
      for (const std::string& l : lines_of(folder + "/" + file)) messages.push_back(l.substr(l.find(" f:7 ") + 5));
      EXPECT_EQ(messages, expected) << c.name << ", " << file;
    }
    std::filesystem::remove_all(folder);
  }
}

// The lines held are bounded: the first ones that fit are kept, in order,
// the rest are counted, and a line after them says how many were lost.
TEST(ReferenceServices, HeldLinesPastTheBufferAreCountedAndSaid) {
  char dir[] = "/tmp/kx_dvk_held_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string handed = std::string(dir) + "/handed";
  constexpr int kLines = 400;  // of about 130 bytes: far past the buffer
  std::string end = kx_test::how_child_ends(
      [&] {
        Services s = load("debug.cl.profiler.log_file=1");
        const std::string padding(80, 'p');
        for (int i = 0; i < kLines; ++i) s.alog(2, "Vireon-UNKNOWN", nullptr, 7, "f", "line %d %s", i, padding.c_str());
        int fd = open(handed.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (s.set_file(fd) != 0) std::_Exit(3);
        std::printf("%llu\n", s.lines_not_written());
        std::fflush(stdout);
        std::_Exit(0);
      },
      10);
  EXPECT_EQ(end, "exit 0");
  std::vector<std::string> lines = lines_of(handed);
  ASSERT_GE(lines.size(), 2u);
  const std::size_t kept = lines.size() - 1;
  EXPECT_GT(kept, 50u);
  EXPECT_LT(kept, std::size_t(kLines));
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    std::ostringstream expected;
    expected << " f:7 line " << i << " ";
    EXPECT_NE(lines[i].find(expected.str()), std::string::npos) << lines[i];
    bytes += lines[i].size() + 1;
  }
  EXPECT_LE(bytes, 16384u);
  EXPECT_NE(lines.back().find(" W Vireon-UNKNOWN: os_alog:"), std::string::npos) << lines.back();
  std::ostringstream said;
  said << " " << kLines - kept << " log lines before the log file was handed over did not fit in 16384 bytes: lost";
  EXPECT_NE(lines.back().find(said.str()), std::string::npos) << lines.back();
  std::filesystem::remove_all(dir);
}

// A line that would take a regular file past the process's file size
// limit is not written (SIGXFSZ would end the program) and is counted.
TEST(ReferenceServices, ALineStopsAtTheFileSizeLimit) {
  for (bool handed : {false, true}) {
    char dir[] = "/tmp/kx_dvk_limit_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log";
    std::string end = kx_test::how_child_ends(
        [&] {
          int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          if (fd < 0) std::_Exit(2);
          if (!handed) dup2(fd, 2), close(fd);
          Services s = load(handed ? "debug.cl.profiler.log_file=1" : "");
          if (handed && s.set_file(fd) != 0) std::_Exit(3);
          const rlimit limit{1000, RLIM_INFINITY};
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
          for (int i = 0; i < 40; ++i) s.alog(2, "Vireon-UNKNOWN", nullptr, 7, "f", "line %d", i);
          std::_Exit(s.lines_not_written() > 0 ? 0 : 4);
        },
        10);
    EXPECT_EQ(end, "exit 0") << (handed ? "handed" : "standard error") << " (4: nothing counted)";
    EXPECT_LE(std::filesystem::file_size(log), 1000u);
    std::vector<std::string> lines = lines_of(log);
    EXPECT_GT(lines.size(), 5u);
    for (const std::string& l : lines) EXPECT_NE(l.find(" f:7 line "), std::string::npos) << "a cut line: " << l;
    std::filesystem::remove_all(dir);
  }
}

TEST(ReferenceServices, StringFunctionsKeepTheirContracts) {
  Services s = load("");
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // The result is the length of the source, 13, and not of what fits: 7 characters and the
  // terminator in 8 bytes. A result of at least the size tells the caller that the string was cut.
  EXPECT_EQ(s.strlcpy(buffer, "longer string", sizeof buffer), 13u);
  EXPECT_STREQ(buffer, "longer ");
  EXPECT_EQ(s.strlcpy(buffer, "ab", sizeof buffer), 2u);
  EXPECT_STREQ(buffer, "ab");
  buffer[0] = '#';
  EXPECT_EQ(s.strlcpy(buffer, "abc", 0), 3u);
  EXPECT_EQ(buffer[0], '#') << "a size of 0 writes nothing";
  // A length of 6 takes in the terminator of "clFoo" and so compares whole names: "clFooKHR"
  // differs at its sixth character. A length of 5 compares the prefix only.
  EXPECT_EQ(s.strncmp("clFoo", "clFoo", 6), 0);
  EXPECT_NE(s.strncmp("clFoo", "clFooKHR", 6), 0);
  EXPECT_EQ(s.strncmp("clFooKHR", "clFoo", 5), 0);
}

}  // namespace
