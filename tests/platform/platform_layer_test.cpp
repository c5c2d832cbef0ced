// The Linux stand-in for the Android platform calls: how library names map
// into the vendor root and which names are refused, where properties come
// from, how they are parsed and cut and when build.prop is read, the trace tags and their caching, and
// the trace marker's line format.
#include <cutils/properties.h>
#include <cutils/trace.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vndksupport/linker.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kx_fake_stack.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

// A vendor root in a fresh temporary directory, holding copies of a real
// shared library at chosen paths.
class TemporaryRoot {
 public:
  TemporaryRoot() {
    char dir[] = "/tmp/kx_vendor_root_XXXXXX";
    path_ = mkdtemp(dir);
    setenv("OPENCLWRAPPER_VENDOR_ROOT", path_.c_str(), 1);
    unsetenv("OPENCLWRAPPER_PROPERTIES");
  }
  ~TemporaryRoot() { fs::remove_all(path_); }

  // Places a loadable library at `relative` below the root; returns its path.
  std::string add_library(const std::string& relative) {
    fs::path target = fs::path(path_) / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(KX_SAMPLE_LIBRARY, target, fs::copy_options::overwrite_existing);
    return target.string();
  }

  void write_build_prop(const std::string& text) { std::ofstream(fs::path(path_) / "build.prop") << text; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void* loaded(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD); }

TEST(SphalLoader, MapsNamesIntoTheVendorRoot) {
  TemporaryRoot root;
  struct Case {
    const char* name;
    const char* below_root;
  };
  for (Case c : {Case{"libKX.so", "lib64/libKX.so"}, Case{"/vendor/lib64/libdvk.so", "lib64/libdvk.so"},
                 Case{"/system/vendor/lib64/egl/libtools.so", "lib64/egl/libtools.so"},
                 Case{"/vendor/etc/plugin.so", "etc/plugin.so"}}) {
    SCOPED_TRACE(c.name);
    std::string file = root.add_library(c.below_root);
    void* handle = android_load_sphal_library(c.name, RTLD_NOW);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle, loaded(file));
  }
}

TEST(SphalLoader, RefusesEveryOtherForm) {
  TemporaryRoot root;
  // Each refused name would reach a library if it were joined naively.
  root.add_library("lib64/libx.so");
  root.add_library("libx.so");
  root.add_library("lib64/sub/libx.so");
  ASSERT_EQ(chdir((root.path() + "/lib64").c_str()), 0);
  const std::string outside = root.path() + "/libx.so";
  for (std::string name : {std::string("sub/libx.so"), std::string("./libx.so"), std::string("../libx.so"),
                           std::string("/vendor/../libx.so"), std::string("/vendor/lib64/../lib64/libx.so"),
                           std::string("/system/vendor/lib64/sub/../libx.so"), outside,
                           std::string("/vendorx/lib64/libx.so"), std::string("/vendor"), std::string("/vendor/"),
                           std::string("/system/vendor"), std::string(".."), std::string("")}) {
    EXPECT_EQ(android_load_sphal_library(name.c_str(), RTLD_NOW), nullptr) << '"' << name << '"';
  }
  EXPECT_EQ(android_load_sphal_library(nullptr, RTLD_NOW), nullptr);
  EXPECT_EQ(loaded(outside), nullptr);
}

TEST(SphalLoader, SearchesNothingElse) {
  TemporaryRoot root;
  // libm is on the system's library path but not in the vendor root.
  EXPECT_EQ(android_load_sphal_library("libm.so.6", RTLD_NOW), nullptr);
}

std::string get(const char* key, const char* default_value = nullptr, int* length = nullptr) {
  char value[PROPERTY_VALUE_MAX];
  std::memset(value, 'x', sizeof value);
  int n = property_get(key, value, default_value);
  if (length) *length = n;
  EXPECT_EQ(std::strlen(value), std::size_t(n));
  return value;
}

TEST(Properties, EnvironmentComesFirstThenBuildProp) {
  TemporaryRoot root;
  root.write_build_prop("# a comment\n\nboth=from-file\nfile.only=yes\n");
  setenv("OPENCLWRAPPER_PROPERTIES", "both=from-env,env.only=1", 1);
  EXPECT_EQ(get("both"), "from-env");
  EXPECT_EQ(get("env.only"), "1");
  EXPECT_EQ(get("file.only"), "yes");
  EXPECT_EQ(get("unset", "fallback"), "fallback");
  EXPECT_EQ(get("unset"), "");
}

TEST(Properties, ParsingOfBothSources) {
  TemporaryRoot root;
  root.write_build_prop(
      "no equals sign\n=no key\n#commented=1\nspaced = no\nwindows=crlf\r\nempty=\ndup=first\ndup=second\n"
      "last=no newline");
  setenv("OPENCLWRAPPER_PROPERTIES", ",,junk,=v,e.a=1,e.b=two=parts,e.empty=", 1);
  EXPECT_EQ(get("no equals sign", "d"), "d");
  EXPECT_EQ(get("", "d"), "d");
  EXPECT_EQ(get("#commented", "d"), "d");
  EXPECT_EQ(get("spaced", "d"), "d");  // keys are matched exactly
  EXPECT_EQ(get("spaced ", "d"), " no");
  EXPECT_EQ(get("windows"), "crlf");
  EXPECT_EQ(get("empty", "d"), "d");  // an empty value counts as unset
  EXPECT_EQ(get("dup"), "first");
  EXPECT_EQ(get("last"), "no newline");
  EXPECT_EQ(get("e.a"), "1");
  EXPECT_EQ(get("e.b"), "two=parts");
  EXPECT_EQ(get("e.empty", "d"), "d");
  EXPECT_EQ(get("junk", "d"), "d");
}

TEST(Properties, OverlongValuesAreCutToTheAndroidLimit) {
  TemporaryRoot root;
  const std::string longer(5000, 'v');
  root.write_build_prop(std::string(3000, 'k') + "=x\nfile.long=" + longer + "\n");
  setenv("OPENCLWRAPPER_PROPERTIES", ("env.long=" + longer).c_str(), 1);
  for (const char* key : {"env.long", "file.long"}) {
    int length = 0;
    EXPECT_EQ(get(key, nullptr, &length), std::string(PROPERTY_VALUE_MAX - 1, 'v')) << key;
    EXPECT_EQ(length, PROPERTY_VALUE_MAX - 1);
  }
  EXPECT_EQ(get(std::string(3000, 'k').c_str()), "x");
  EXPECT_EQ(get("long.default", longer.c_str()), std::string(PROPERTY_VALUE_MAX - 1, 'v'));
}

// A NUL byte in build.prop is data: it ends no key, and a value stops at it
// with a length that matches the string.
TEST(Properties, NulBytesInBuildPropAreData) {
  TemporaryRoot root;
  using namespace std::string_literals;
  root.write_build_prop("debug.egl.profiler\0\0\0\0=1\nk\0=1\nv=ab\0cd\nafter=yes\n"s);
  EXPECT_EQ(get("debug.egl.profiler", "d"), "d");
  EXPECT_EQ(get("k", "d"), "d");
  int length = 0;
  EXPECT_EQ(get("v", nullptr, &length), "ab");
  EXPECT_EQ(length, 2);
  EXPECT_EQ(get("after"), "yes");
}

// build.prop is read once per change of the file: the same file (same
// inode, size and modification time) gives the answers already read, a
// changed one is read again.
TEST(Properties, BuildPropIsReadAgainOnlyWhenItChanges) {
  TemporaryRoot root;
  const std::string file = root.path() + "/build.prop";
  root.write_build_prop("a=1\nb=x\n");
  EXPECT_EQ(get("a"), "1");
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  {  // same inode and size, modification time put back
    std::fstream in_place(file, std::ios::in | std::ios::out);
    in_place << "a=2\nb=y\n";
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(get("a"), "1") << "the unchanged file is not read again";
  EXPECT_EQ(get("b"), "y") << "a key not asked before is read";
  times[1].tv_sec += 1;
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(get("a"), "2");
  root.write_build_prop("a=three\n");
  EXPECT_EQ(get("a"), "three");
  EXPECT_EQ(get("b", "gone"), "gone");
  fs::remove(file);
  EXPECT_EQ(get("a", "gone"), "gone");
}

TEST(Properties, ABuildPropThatIsAFifoIsIgnoredWithoutBlocking) {
  TemporaryRoot root;
  ASSERT_EQ(mkfifo((root.path() + "/build.prop").c_str(), 0600), 0);
  EXPECT_EQ(kx_test::how_child_ends([] { std::exit(get("a", "d") == "d" ? 0 : 3); }, 10), "exit 0");
}

// The tags are read once per process, so each value is its own test case.
struct TagsCase {
  const char* property;
  uint64_t tags;
};
void PrintTo(const TagsCase& c, std::ostream* os) { *os << '"' << c.property << '"'; }

class TraceTags : public testing::TestWithParam<TagsCase> {};

TEST_P(TraceTags, ParsedOnceAndKept) {
  TemporaryRoot root;
  setenv("OPENCLWRAPPER_PROPERTIES", (std::string("debug.atrace.tags.enableflags=") + GetParam().property).c_str(), 1);
  EXPECT_EQ(atrace_get_enabled_tags(), GetParam().tags);
  setenv("OPENCLWRAPPER_PROPERTIES", "debug.atrace.tags.enableflags=0x4", 1);
  EXPECT_EQ(atrace_get_enabled_tags(), GetParam().tags);
}

INSTANTIATE_TEST_SUITE_P(Platform, TraceTags,
                         testing::Values(TagsCase{"2", 2}, TagsCase{"0x2", 2}, TagsCase{"0X1f", 0x1f},
                                         TagsCase{"18446744073709551615", ~0ull}, TagsCase{"0xffffffffffffffff", ~0ull},
                                         TagsCase{"18446744073709551616", 0}, TagsCase{"abc", 0}, TagsCase{"0x", 0},
                                         TagsCase{"-2", 0}, TagsCase{"+2", 0}, TagsCase{" 2", 0}, TagsCase{"2 ", 0},
                                         TagsCase{"2k", 0}, TagsCase{"0x2g", 0}));

TEST(TraceTagsUnset, ReadAsZero) {
  TemporaryRoot root;
  EXPECT_EQ(atrace_get_enabled_tags(), 0u);
}

// The marker file's lines after the header, as payloads; every line checked
// for the systrace text format, times non-decreasing per thread.
std::vector<std::string> marker_payloads(const std::string& path, bool* ordered) {
  std::ifstream in(path);
  std::vector<std::string> payloads;
  std::map<std::string, double> last_time;  // by "<task>-<tid>"
  *ordered = true;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    payloads.push_back(kx_test::FakeStack::payload_of(line));
    std::string thread = line.substr(0, line.find(" ("));
    double time = std::stod(line.substr(line.find("..... ") + 6));
    if (last_time.count(thread) && time < last_time[thread]) *ordered = false;
    last_time[thread] = time;
  }
  return payloads;
}

TEST(TraceMarker, AMarkerFileGetsTimedSystraceLinesAppended) {
  char marker[] = "/tmp/kx_marker_XXXXXX";
  close(mkstemp(marker));
  setenv("OPENCLWRAPPER_TRACE_MARKER", marker, 1);
  prctl(PR_SET_NAME, "tracer thread");
  atrace_begin_body("clFinish");
  atrace_end_body();
  const std::string pid = std::to_string(getpid());
  std::string text = kx_test::read_text(marker);
  EXPECT_EQ(text.rfind("# tracer: nop\n", 0), 0u) << text;
  EXPECT_NE(text.find("\ntracer thread-" + std::to_string(gettid()) + " (" + pid + ") ["), std::string::npos) << text;
  bool ordered;
  EXPECT_EQ(marker_payloads(marker, &ordered), (std::vector<std::string>{"B|" + pid + "|clFinish", "E|" + pid}));
  EXPECT_TRUE(ordered);
  unlink(marker);
}

TEST(TraceMarker, AnExistingMarkerFileIsAppendedToWithoutASecondHeader) {
  char marker[] = "/tmp/kx_marker_XXXXXX";
  int fd = mkstemp(marker);
  ASSERT_EQ(write(fd, "kept\n", 5), 5);
  close(fd);
  setenv("OPENCLWRAPPER_TRACE_MARKER", marker, 1);
  atrace_end_body();
  std::string text = kx_test::read_text(marker);
  EXPECT_EQ(text.rfind("kept\n", 0), 0u);
  EXPECT_EQ(text.find("# tracer"), std::string::npos);
  EXPECT_EQ(kx_test::FakeStack::payload_of(text.substr(5, text.size() - 6)), "E|" + std::to_string(getpid()));
  unlink(marker);
}

TEST(TraceMarker, LinesFromManyThreadsNeverMix) {
  char marker[] = "/tmp/kx_marker_XXXXXX";
  close(mkstemp(marker));
  setenv("OPENCLWRAPPER_TRACE_MARKER", marker, 1);
  const std::string name(200, 'n');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        atrace_begin_body(name.c_str());
        atrace_end_body();
      }
    });
  for (auto& t : threads) t.join();
  const std::string pid = std::to_string(getpid());
  int begins = 0, ends = 0;
  bool ordered;
  for (const std::string& payload : marker_payloads(marker, &ordered)) {
    if (payload == "B|" + pid + "|" + name) ++begins;
    else if (payload == "E|" + pid) ++ends;
    else ADD_FAILURE() << "mixed line: " << payload;
  }
  EXPECT_EQ(begins, 4000);
  EXPECT_EQ(ends, 4000);
  EXPECT_TRUE(ordered);
  unlink(marker);
}

// The marker is opened once: when that fails, every section is dropped, even
// once the path could be made, and nothing is said on standard error.
TEST(TraceMarker, AMarkerThatCannotOpenDropsSectionsSilently) {
  char dir[] = "/tmp/kx_unopenable_XXXXXX";
  const fs::path base = mkdtemp(dir);
  const fs::path marker = base / "later" / "trace_marker";
  setenv("OPENCLWRAPPER_TRACE_MARKER", marker.c_str(), 1);
  const fs::path errors = base / "stderr";
  int saved = dup(2);
  int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  atrace_begin_body("clFinish");
  atrace_end_body();
  fs::create_directory(base / "later");
  atrace_begin_body("clFlush");
  atrace_end_body();
  dup2(saved, 2);
  close(saved);
  close(file);
  EXPECT_FALSE(fs::exists(marker)) << "a section reached the marker";
  EXPECT_EQ(kx_test::read_text(errors.string()), "");
  fs::remove_all(base);
}

// What a marker path may point at that is not a file to append to: each is
// refused at once, and nothing is created anywhere.
class HostileMarker : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileMarker, IsRefusedWithoutBlockingOrCreatingAnything) {
  char dir[] = "/tmp/kx_hostile_XXXXXX";
  const fs::path base = mkdtemp(dir);
  const fs::path marker = base / "marker";
  const std::string kind = GetParam();
  if (kind == "fifo") {
    ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0);
  }
  if (kind == "dangling symlink") fs::create_symlink(base / "elsewhere", marker);
  if (kind == "directory") fs::create_directory(marker);
  setenv("OPENCLWRAPPER_TRACE_MARKER", marker.c_str(), 1);
  // A blocking open would never return: the case runs under the test's timeout.
  atrace_begin_body("clFinish");
  atrace_end_body();
  EXPECT_FALSE(fs::exists(base / "elsewhere"));
  if (kind == "fifo") {
    EXPECT_TRUE(fs::is_fifo(marker));
  }
  fs::remove_all(base);
}
INSTANTIATE_TEST_SUITE_P(Kinds, HostileMarker, ::testing::Values("fifo", "dangling symlink", "directory"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
