// The profiler's controls as a user may set them by mistake: each value the
// controls list does not allow gets one log line naming the property and the
// value kept, and the run goes on with the default. Each case runs the
// reference tools library in a child process of its own, over a driver tier
// of stand-ins, with its log on standard error (no services library loaded).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cutils/properties.h"
#include "kx_cl.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

cl_int fake_success() { return CL_SUCCESS; }
void* driver_symbol(const char*) { return reinterpret_cast<void*>(&fake_success); }

using kx_test::read_text;

// A run of the tools library with `properties` (besides the output folder),
// started in `folder`: a few calls through the shim, then the release.
struct ToolsRun {
  fs::path folder;
  std::string ended, log;
  explicit ToolsRun(const std::string& properties) {
    char pattern[] = "/tmp/kx-settings-XXXXXX";
    folder = mkdtemp(pattern);
    ended = kx_test::how_child_ends([&] {
      int log_file = open((folder / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log_file, 2);
      if (chdir(folder.c_str()) != 0) std::_Exit(3);
      setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
      setenv("XDG_STATE_HOME", folder.c_str(), 1);  // the default folder, never the user's own
      void* library = dlopen(KX_REFERENCE_TOOLS, RTLD_NOW);
      if (!library) std::_Exit(4);
      auto init = reinterpret_cast<void (*)(void* (*)(const char*))>(dlsym(library, "mclToolsInit"));
      auto release = reinterpret_cast<void (*)(void*)>(dlsym(library, "mclToolsRelease"));
      auto finish = reinterpret_cast<cl_int (*)(cl_command_queue)>(dlsym(library, "mCLShimAPI_clFinish"));
      init(driver_symbol);
      for (int i = 0; i < 3; ++i) finish(nullptr);
      release(nullptr);
    });
    log = read_text(folder / "log");
  }
  ~ToolsRun() {
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) fs::remove_all(folder, ignored);  // kept to look at
  }
  std::size_t lines_naming(const std::string& what) const {
    std::istringstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
  }
};

TEST(ProfilerSettings, AValueOutsideTheListGetsOneLineAndTheDefaultStands) {
  struct Case {
    const char* control;
    std::string value;
    const char* said;  // after "<property>=<value> " in the one line that names the property
  };
  const Case cases[] = {
      {"timeline_events", "2199023255552", "is outside 0 to 268435456: kept 268435456"},         // 2^41
      {"device_commands", "2305843009213693953", "is outside 0 to 268435456: kept 262144"},      // 2^61+1
      {"timeline_events", "18446744073709551616", "is outside 0 to 268435456: kept 268435456"},  // 2^64
      {"device_commands", "99999999999999999999999999999999", "is outside 0 to 268435456: kept 262144"},
      {"timeline_events", "-1", "is outside 0 to 268435456: kept 268435456"},
      {"timeline_events", "12k", "is not a number from 0 to 268435456: kept 268435456"},
      {"timeline_events", " 12", "is not a number from 0 to 268435456: kept 268435456"},
      {"device_commands", "-", "is not a number"},
      {"window_signal", "1000", "is outside 0 to 64: kept 0"},
      {"window_signal", "-12", "is outside 0 to 64: kept 0"},
  };
  for (const Case& c : cases) {
    std::string property = std::string("debug.cl.profiler.") + c.control;
    ToolsRun run(property + "=" + c.value + ",debug.egl.profiler=1,debug.cl.profiler=1");
    EXPECT_EQ(run.ended, "exit 0") << property << "=" << c.value << "\n" << run.log;
    EXPECT_EQ(run.lines_naming(property), 1u) << run.log;
    EXPECT_NE(run.log.find(property + "=" + c.value + " " + c.said), std::string::npos)
        << property << "=" << c.value << "\n"
        << run.log;
  }
}

// An on/off control takes 1 and 0 and the words people write for them, in
// any case; anything else gets the one line and the default. Each value is
// seen by its effect: host_timing.txt is written exactly when the control
// is on (its default is on, so an off word must really read as off).
TEST(ProfilerSettings, AnOnOffControlTakesTheWordsForOnAndOff) {
  struct Case {
    const char* value;
    bool taken, on;
  };
  const Case cases[] = {
      {"1", true, true},      {"yes", true, true},      {"YES", true, true},   {"True", true, true},
      {"on", true, true},     {"0", true, false},       {"no", true, false},   {"No", true, false},
      {"false", true, false}, {"FALSE", true, false},   {"off", true, false},  {"oFF", true, false},
      {"maybe", false, true}, {"y", false, true},       {"n", false, true},    {"yes ", false, true},
      {" no", false, true},   {"yess", false, true},    {"2", false, true},    {"-1", false, true},
      {"0x1", false, true},   {"enabled", false, true}, {"nope", false, true}, {"o", false, true},
  };
  const std::string property = "debug.cl.profiler.host_timing";
  for (const Case& c : cases) {
    ToolsRun run(property + "=" + c.value + ",debug.cl.profiler.output_dir=reports");
    EXPECT_EQ(run.ended, "exit 0") << c.value << "\n" << run.log;
    EXPECT_EQ(run.lines_naming(property), c.taken ? 0u : 1u) << "'" << c.value << "'\n" << run.log;
    if (!c.taken) {
      EXPECT_NE(run.log.find(property + "=" + c.value +
                             " is neither on (1, yes, true, on) nor off (0, no, false, off): kept 1"),
                std::string::npos)
          << "'" << c.value << "'\n"
          << run.log;
    }
    EXPECT_EQ(fs::exists(run.folder / "reports" / "host_timing.txt"), c.on) << "'" << c.value << "'\n" << run.log;
    EXPECT_TRUE(fs::exists(run.folder / "reports" / "device_timing.txt")) << c.value << "\n" << run.log;
  }
  // A control whose default is off, turned on by a word.
  ToolsRun run("debug.cl.profiler.call_log=Yes,debug.cl.profiler.output_dir=reports");
  EXPECT_EQ(run.lines_naming("debug.cl.profiler.call_log"), 0u) << run.log;
  EXPECT_TRUE(fs::exists(run.folder / "reports" / "calls.txt")) << run.log;
}

TEST(ProfilerSettings, ValuesTheListAllowsAreTakenWithoutALine) {
  for (const char* setting :
       {"debug.cl.profiler.timeline_events=268435456", "debug.cl.profiler.device_commands=7",
        "debug.cl.profiler.call_log=1", "debug.cl.profiler.window_signal=0", "debug.cl.profiler.timeline_events=007"}) {
    ToolsRun run(std::string(setting) + ",debug.cl.profiler.output_dir=reports");
    EXPECT_EQ(run.ended, "exit 0") << setting << "\n" << run.log;
    EXPECT_EQ(run.lines_naming(std::string(setting).substr(0, std::string(setting).find('='))), 0u) << setting << "\n"
                                                                                                    << run.log;
    EXPECT_TRUE(fs::exists(run.folder / "reports" / "host_timing.txt")) << setting << "\n" << run.log;
  }
}

// A value that fills the property buffer may have been cut: it is refused,
// never taken for the shorter folder it was cut to.
TEST(ProfilerSettings, AnOutputFolderThatFillsThePropertyIsRefusedNotCut) {
  const std::size_t fills = PROPERTY_VALUE_MAX - 1;
  for (std::size_t length : {fills, std::size_t(5000)}) {
    std::string folder(length, 'd');
    ToolsRun run("debug.cl.profiler.output_dir=" + folder);
    EXPECT_EQ(run.ended, "exit 0") << run.log;
    EXPECT_EQ(run.lines_naming("debug.cl.profiler.output_dir"), 1u) << run.log;
    EXPECT_NE(run.log.find("debug.cl.profiler.output_dir: a value of " + std::to_string(fills) +
                           " bytes fills the property (at most " + std::to_string(fills - 1) + " bytes are taken"),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(fs::exists(run.folder / folder.substr(0, fills))) << "the cut value was used";
    EXPECT_TRUE(fs::exists(run.folder / "vireon-profiler")) << "the reports went to the default folder\n" << run.log;
  }
  // One byte shorter is whole, and taken.
  std::string longest(fills - 1, 'e');
  ToolsRun run("debug.cl.profiler.output_dir=" + longest);
  EXPECT_EQ(run.lines_naming("debug.cl.profiler.output_dir"), 0u) << run.log;
  EXPECT_TRUE(fs::exists(run.folder / longest / "host_timing.txt")) << run.log;
}

}  // namespace
