// The reference platform services library: the panel record follows its two
// settings, log lines keep logcat's threadtime layout, never mix across
// threads and are cut safely, and the string functions keep their contracts.
#include <dlfcn.h>
#include <gtest/gtest.h>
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

// Entry points looked up by name in the loaded library. For `alog` the arguments are the level (1
// is shown as F, 2 as E), the tag, a pointer that is null throughout these tests, the source line,
// the function name and a printf format with its values.
struct Services {
  int (*strncmp)(const char*, const char*, size_t);
  void* (*panel)();
  size_t (*strlcpy)(char*, const char*, size_t);
  int (*alog)(int, const char*, const void*, int, const char*, const char*, ...);
};

// Loads the library with the given properties (read once, on first use).
Services load(const std::string& properties) {
  // Set before the library is opened, as it reads the properties once. A second load in the same
  // process gets the library already there, with its first settings, so tests with different
  // properties need separate processes.
  setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
  unsetenv("OPENCLWRAPPER_VENDOR_ROOT");
  void* library = dlopen(KX_REFERENCE_DVK, RTLD_NOW);
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_NE(library, nullptr) << dlerror();
  Services s{};
  s.strncmp = reinterpret_cast<decltype(s.strncmp)>(dlsym(library, "os_strncmp"));
  s.panel = reinterpret_cast<decltype(s.panel)>(dlsym(library, "get_panel_settings"));
  s.strlcpy = reinterpret_cast<decltype(s.strlcpy)>(dlsym(library, "os_strlcpy"));
  s.alog = reinterpret_cast<decltype(s.alog)>(dlsym(library, "os_alog"));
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
  // %n stores how many characters were read and is not counted in the result, so a full match
  // gives 12. `end` stays 0 if the text stops matching earlier, and comparing it with the line's
  // size rules out anything left over.
  int fields = std::sscanf(line.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %d %d %c Vireon-UNKNOWN: worker:%d thread %d line %d%n",
                           &month, &day, &hour, &minute, &second, &millis, &pid, &tid, &level, &source_line, &thread,
                           &number, &end);
  // sscanf skips blanks before numbers, so the separators are also checked at their fixed places.
  // The source line ties the head of a line to its message: thread 3 logs with 43, and any other
  // pair means two lines were mixed.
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
  if (std::string(GetParam()) == "fifo")
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  else
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  // Run in a child with a time limit, so that an open that blocks on the FIFO fails this test
  // instead of hanging the whole run.
  std::string end = kx_test::how_child_ends(
      [&] {
        Services s = load("debug.dvk.log_file=" + log);
        s.alog(1, "Vireon-UNKNOWN", nullptr, 7, "clGetPlatformIDs", "a line");
      },
      10);
  EXPECT_EQ(end, "exit 0");
  // Opening the link with O_CREAT would have created its target.
  EXPECT_FALSE(std::filesystem::exists(target));
  std::filesystem::remove_all(dir);
}
// Test names may hold only letters, digits and underscores, so the parameter with a space needs a
// name made for it.
INSTANTIATE_TEST_SUITE_P(Kinds, HostileLogFile, testing::Values("fifo", "dangling symlink"),
                         [](const auto& info) { return std::string(info.param) == "fifo" ? "Fifo" : "DanglingSymlink"; });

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
