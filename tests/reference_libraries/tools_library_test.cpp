// The reference tools library on its own, loaded as the front library loads
// it: the enabling getter's two sources, and mclToolsInit resolving every
// driver-tier function once, so that a shim looks nothing up per call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kx_cl.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

// Sets the properties before loading, so the library finds them from its first read on. The handle
// is never closed: a later dlopen of the same path in this process gives the same library, with
// whatever state it already has.
void* tools(const std::string& properties) {
  setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
  void* library = dlopen(KX_REFERENCE_TOOLS, RTLD_NOW);
  EXPECT_NE(library, nullptr) << dlerror();
  return library;
}

TEST(ToolsLibrary, TheGetterAnswersTheEnvironmentVariableAndTheProperty) {
  void* library = tools("");
  auto getter = reinterpret_cast<int (*)(const char*, int, char*)>(dlsym(library, "m3dToolsDrvGetEnvironmentVariable"));
  ASSERT_NE(getter, nullptr);
  struct Case {
    const char* environment;  // VIREON_PROFILER_ENABLE_OPENCL, null: unset
    const char* properties;   // OPENCLWRAPPER_PROPERTIES
    int from_environment, from_property;
  };
  // Text that is no number counts as 0, and a negative number passes through. The last row keeps
  // the two sources apart: a property spelled like the environment variable does not answer for
  // it, so the first getter call still gives 0.
  const Case cases[] = {
      {nullptr, "", 0, 0},
      {"1", "", 1, 0},
      {"-1", "debug.cl.profiler=5", -1, 5},
      {"abc", "debug.cl.profiler=abc", 0, 0},
      {nullptr, "debug.cl.profiler=1,VIREON_PROFILER_ENABLE_OPENCL=1", 0, 1},
  };
  for (const Case& c : cases) {
    if (c.environment) setenv("VIREON_PROFILER_ENABLE_OPENCL", c.environment, 1);
    else unsetenv("VIREON_PROFILER_ENABLE_OPENCL");
    // Both variables change while the library stays loaded, so the getter has to read them at each
    // call: a value kept from the first row would fail the second.
    setenv("OPENCLWRAPPER_PROPERTIES", c.properties, 1);
    EXPECT_EQ(getter("VIREON_PROFILER_ENABLE_OPENCL", 0, nullptr), c.from_environment) << c.properties;
    EXPECT_EQ(getter("debug.cl.profiler", 0, nullptr), c.from_property) << c.properties;
  }
}

// A driver tier of counting stand-ins, handed out by a counting symbol
// service.
int lookups = 0, finishes = 0;
// Succeeds where fake_other fails, so a CL_SUCCESS from the shim, together with the count, shows
// that the call reached this function.
cl_int fake_finish(cl_command_queue) {
  ++finishes;
  return CL_SUCCESS;
}
cl_int fake_other() { return CL_INVALID_OPERATION; }
void fake_select(int) {}
// Answers every name with a non-null pointer, so that no lookup fails, and counts repeated names
// again.
void* driver_symbol(const char* name) {
  ++lookups;
  if (std::string(name) == "mCLDrvAPI_clFinish") return reinterpret_cast<void*>(&fake_finish);
  if (std::string(name) == "mclToolsJumpTableSelectTarget") return reinterpret_cast<void*>(&fake_select);
  return reinterpret_cast<void*>(&fake_other);
}

struct Tools {
  void (*init)(void* (*)(const char*));
  void (*release)(void*);
  cl_int (*finish)(cl_command_queue);
};

// The initializers follow the order of the members in Tools.
Tools start(const std::string& properties) {
  void* library = tools(properties);
  Tools t{reinterpret_cast<decltype(t.init)>(dlsym(library, "mclToolsInit")),
          reinterpret_cast<decltype(t.release)>(dlsym(library, "mclToolsRelease")),
          reinterpret_cast<decltype(t.finish)>(dlsym(library, "mCLShimAPI_clFinish"))};
  EXPECT_TRUE(t.init && t.release && t.finish);
  return t;
}

TEST(ToolsLibrary, InitResolvesEachDriverFunctionOnceAndShimsLookNothingUp) {
  fs::path folder = fs::temp_directory_path() / ("kx-tools-" + std::to_string(getpid()));
  Tools t = start("debug.cl.profiler.output_dir=" + folder.string() + ",debug.cl.profiler.timeline=0");
  t.init(driver_symbol);
  // Taken between init and the first shim call: any lookup made by a shim raises the counter above
  // this value.
  int resolved = lookups;
  EXPECT_GT(resolved, 150);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.finish(nullptr), CL_SUCCESS);
  EXPECT_EQ(finishes, 3);
  EXPECT_EQ(lookups, resolved) << "a shim looked something up";
  t.release(nullptr);
  // The report is read only after this second release, so it must still show the three calls.
  t.release(nullptr);  // once per run
  std::string report = kx_test::read_text(folder / "host_timing.txt");
  std::istringstream in(report);
  std::map<std::string, std::string> calls;
  // Keeps the first two words of each line, so a row starting "clFinish 3" becomes
  // calls["clFinish"] = "3". A missing row reads as an empty string and fails the comparison.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, count;
    fields >> name >> count;
    calls[name] = count;
  }
  EXPECT_EQ(calls["clFinish"], "3") << report;
  EXPECT_FALSE(fs::exists(folder / "timeline.json")) << "the timeline was turned off";
  fs::remove_all(folder);
}

TEST(ToolsLibrary, WithEveryControlOffAShimOnlyForwardsAndNothingIsWritten) {
  fs::path folder = fs::temp_directory_path() / ("kx-tools-off-" + std::to_string(getpid()));
  std::string off = "debug.cl.profiler.output_dir=" + folder.string();
  for (const char* control : {"host_timing", "device_timing", "timeline", "errors", "html_report", "leaks", "call_log"})
    off += std::string(",debug.cl.profiler.") + control + "=0";
  Tools t = start(off);
  t.init(driver_symbol);
  EXPECT_EQ(t.finish(nullptr), CL_SUCCESS);
  EXPECT_EQ(finishes, 1);
  t.release(nullptr);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
