// The profiler: its two gates, the tools library's load and the shim tier,
// the table switch, the symbol service, its messages, re-entry from the tools
// library's start-up, and the releases at exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "kx_fake_stack.h"
#include "kx_tiers.h"
#include "profiler_support.h"

// Exported by this executable only: found in the global scope, never in
// libOpenCL.so or the libraries it depends on.
extern "C" {
// The symbol service test asks for this name and expects null. A lookup in the global scope would
// find it here, so it tells that search apart from one limited to a single library.
__attribute__((visibility("default"))) int kx_probe_symbol = 1;
}

namespace {

using kx_test::count_of;
using kx_test::FakeStack;
using W = std::uintptr_t;

using kx_test::get_platform_ids;

// The journal keeps arguments as raw words, so the string arguments are cast back to pointers and
// read here, which needs the logged strings to be alive still. `format` is the unexpanded format
// string; callers compare the expanded message through `log.text`.
void expect_profiler_log(const fake::Call& log, const char* function, const char* format) {
  EXPECT_EQ(log.args[0], 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(log.args[1]), "Vireon-UNKNOWN");
  EXPECT_EQ(log.args[2], 0u);
  EXPECT_GT(log.args[3], 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(log.args[4]), function);
  EXPECT_STREQ(reinterpret_cast<const char*>(log.args[5]), format);
}

// One row holds the inputs of both gates and two expectations. `test_runs` means the first gate
// opened and the getter was asked; `loads` means the getters' answers then let the library start.
// A row with `loads` set therefore needs `test_runs` set too.
struct GateCase {
  const char* name;
  const char* root;
  const char* properties;
  bool panel_default;
  int opencl, cl_profiler;
  bool test_runs, loads;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the struct's raw bytes, so it has to stay in the same namespace as `GateCase`.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class Gates : public testing::TestWithParam<GateCase> {};

// All inputs are set before the first discovery, because that call evaluates the gates. The
// journal then shows how far it got: a getter call proves that the first gate opened,
// `mclToolsInit` that the second did.
TEST_P(Gates, DecideWhetherTheToolsLibraryLoads) {
  const GateCase& c = GetParam();
  FakeStack stack(c.root, c.properties);
  kx_test::set_profiler_default(c.panel_default);
  kx_test::set_getters(c.opencl, c.cl_profiler);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  // Tested as more than zero, not as an exact number: one discovery can run the enablement test
  // twice, once itself and once from the driver tier's hook.
  EXPECT_EQ(count_of("m3dToolsDrvGetEnvironmentVariable") > 0, c.test_runs);
  EXPECT_EQ(count_of("mclToolsInit"), c.loads ? 1u : 0u);
  if (c.loads) {
    EXPECT_TRUE(kx_test::finish_reaches_shim());
  } else {
    EXPECT_TRUE(kx_test::finish_reaches_driver_only());
    // The enablement test has to open the tools library to ask its getter, so a refusal must also
    // drop that handle.
    EXPECT_EQ(stack.loaded("egl/libm3dtools_vireon.so"), nullptr) << "closed again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiler, Gates,
    testing::Values(GateCase{"unset_default_clear", "profiler", "", false, 1, 0, false, false},
                    GateCase{"unset_default_set", "profiler", "", true, 1, 0, true, true},
                    GateCase{"abc_reads_as_zero", "profiler", "debug.egl.profiler=abc", true, 1, 0, false, false},
                    GateCase{"minus_one_passes", "profiler", "debug.egl.profiler=-1", false, 1, 0, true, true},
                    GateCase{"getters_1_and_minus_1", "profiler", kx_test::kProfilerOn, false, 1, -1, true, false},
                    GateCase{"getters_0_and_5", "profiler", kx_test::kProfilerOn, false, 0, 5, true, true},
                    GateCase{"getters_0_and_0", "profiler", kx_test::kProfilerOn, false, 0, 0, true, false},
                    GateCase{"getter_sum_past_32_bits", "profiler", kx_test::kProfilerOn, false, INT32_MIN, INT32_MIN,
                             true, true},
                    GateCase{"no_getter", "profiler_without_getter", kx_test::kProfilerOn, false, 1, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Profiler, EnablementAsksBothGetterNamesInOrder) {
  FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  auto asked = fake::calls_named("m3dToolsDrvGetEnvironmentVariable");
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0].text, "VIREON_PROFILER_ENABLE_OPENCL");
  EXPECT_EQ(asked[1].text, "debug.cl.profiler");
  for (const auto& call : asked)
    EXPECT_EQ(std::vector<W>(call.args.begin() + 1, call.args.end()), (std::vector<W>{0, 0}));
  auto copies = fake::calls_named("os_strlcpy");
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies[0].text, "libm3dtools_vireon.so");
  EXPECT_EQ(copies[0].args[2], 100u);
}

TEST(Profiler, DiscoverySelectsTheShimTierWhileMlAndDirectCallsStillReachTheDriver) {
  FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  ASSERT_EQ(count_of("mclToolsInit"), 1u);
  EXPECT_NE(kx_test::symbol_service(), nullptr);
  EXPECT_TRUE(kx_test::finish_reaches_shim());

  fake::clear();
  clDataExtensionMERO(nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(count_of("mCLShimAPI_clDataExtensionMERO"), 0u) << "its shim is never looked up";
  EXPECT_EQ(count_of("kx_data_extension_mero"), 1u);

  fake::clear();
  // 5 is an arbitrary non-zero answer: getting it back below shows that the driver's return value
  // passes through unchanged.
  fake::set_result("mlbGetMLInterface", 5);
  EXPECT_EQ(clGetMLInterfaceMERO(nullptr, 1, 2), 5);
  EXPECT_EQ(clEventWaitForSubmissionMERO(nullptr), CL_SUCCESS);
  // `rfind` with position 0 can match at the start alone, so npos means that the name does not
  // begin with the shim prefix.
  for (const auto& call : fake::calls()) EXPECT_EQ(call.name.rfind("mCLShimAPI_", 0), std::string::npos) << call.name;
  EXPECT_EQ(count_of("mlbGetMLInterface"), 1u);
  EXPECT_EQ(count_of("kx_event_wait_for_submission_mero"), 1u);
}

// Here the load comes from `mclToolsDriverInit` itself and not from discovery. The initialisation
// leaves the driver tier installed; moving to the shims is a separate step, which discovery takes
// after its own load and this test takes by calling the switch.
TEST(Profiler, ALoadEndsWithTheDriverTierAndLaterInitialisationsOnlyCount) {
  FakeStack stack("profiler");
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);  // the profiler is off
  ASSERT_EQ(count_of("mclToolsInit"), 0u);
  // The gates are evaluated again at each initialisation, so a property changed after the driver
  // was bound still takes effect.
  setenv("OPENCLWRAPPER_PROPERTIES", kx_test::kProfilerOn, 1);

  mclToolsDriverInit();
  EXPECT_EQ(count_of("mclToolsInit"), 1u);
  EXPECT_TRUE(kx_test::finish_reaches_driver_only());

  mclToolsJumpTableSelectTarget(1);
  fake::clear();
  mclToolsDriverInit();
  EXPECT_EQ(count_of("mclToolsInit"), 0u) << "no second start-up";
  // Two calls are one pass over the two getter names: the enablement test runs even though the
  // library is already loaded.
  EXPECT_EQ(count_of("m3dToolsDrvGetEnvironmentVariable"), 2u);
  EXPECT_TRUE(kx_test::finish_reaches_shim()) << "the table keeps its tier";
}

class SelectOtherTarget : public testing::TestWithParam<int> {};

// Target 1 alone means the shim tier; 0, 2 and -1 all give the driver tier. Going back to 1
// afterwards shows that leaving the shims does not discard them.
TEST_P(SelectOtherTarget, InstallsTheDriverTier) {
  FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  ASSERT_TRUE(kx_test::finish_reaches_shim());
  mclToolsJumpTableSelectTarget(GetParam());
  EXPECT_TRUE(kx_test::finish_reaches_driver_only());
  mclToolsJumpTableSelectTarget(1);
  EXPECT_TRUE(kx_test::finish_reaches_shim());
}

INSTANTIATE_TEST_SUITE_P(Profiler, SelectOtherTarget, testing::Values(0, 2, -1));

TEST(Profiler, SelectTargetOneWithoutToolsLibraryKeepsTheTier) {
  FakeStack stack("profiler");
  mclToolsJumpTableSelectTarget(1);
  EXPECT_EQ(clFlush(nullptr), CL_INVALID_COMMAND_QUEUE);  // still the not-ready stubs
  mclToolsJumpTableSelectTarget(0);                       // the driver tier, not bound yet
  EXPECT_EQ(clFlush(nullptr), CL_INVALID_COMMAND_QUEUE);
  EXPECT_TRUE(fake::calls().empty());
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  mclToolsJumpTableSelectTarget(1);
  EXPECT_TRUE(kx_test::finish_reaches_driver_only());
}

// Discovery moves the table to the shims when it performs the load. Once the library is loaded, a
// tier chosen through the switch must survive further discoveries.
TEST(Profiler, DiscoveryWithTheToolsLibraryLoadedLeavesTheTableAlone) {
  FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  mclToolsJumpTableSelectTarget(0);
  fake::clear();
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  // Slot 0 was the driver tier: its hook counted once more; no new load.
  EXPECT_EQ(count_of("kx_get_platform_ids"), 1u);
  EXPECT_EQ(count_of("mclToolsInit"), 0u);
  // One pass over the two names, so a single initialisation was entered, the one from the driver
  // tier's hook. Had discovery entered another, this would be 4.
  EXPECT_EQ(count_of("m3dToolsDrvGetEnvironmentVariable"), 2u);
  EXPECT_TRUE(kx_test::finish_reaches_driver_only());
}

// The fallback works slot by slot: `clFinish` still has its shim while the two calls below lack
// theirs. The null buffer alone would not show which function answered, so the driver's own
// journal entries are counted.
TEST(Profiler, MissingShimsFallBackToTheDriverTier) {
  FakeStack stack("profiler_missing_shims", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  EXPECT_TRUE(kx_test::finish_reaches_shim());
  fake::clear();
  EXPECT_EQ(clFlush(nullptr), CL_SUCCESS);
  EXPECT_EQ(clCreateBuffer(nullptr, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(count_of("kx_flush"), 1u);
  EXPECT_EQ(count_of("kx_create_buffer"), 1u);
}

TEST(Profiler, AToolsLibraryWithoutInitIsClosedAgain) {
  FakeStack stack("profiler_without_init", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  auto logs = fake::calls_named("os_alog");
  // A failed load is not remembered, so the second initialisation in the same discovery tries
  // again and logs again.
  ASSERT_EQ(logs.size(), 2u) << "discovery and the driver tier's hook each try once";
  expect_profiler_log(logs[0], "mclToolsDriverInit", "PROFILER: Error Loading mclTools\n");
  EXPECT_EQ(logs[0].text, "PROFILER: Error Loading mclTools\n");
  EXPECT_EQ(stack.loaded("egl/libm3dtools_vireon.so"), nullptr);
  EXPECT_TRUE(kx_test::finish_reaches_driver_only());
}

TEST(Profiler, AMissingToolsLibraryIsReportedByTheEnablementTest) {
  FakeStack stack("complete", kx_test::kProfilerOn);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  auto logs = fake::calls_named("os_alog");
  ASSERT_FALSE(logs.empty());
  expect_profiler_log(logs[0], "isCLProfilingEnabled", "PROFILER: (cl) Unable to load m3dtools library %s (%s)\n");
  const std::string prefix =
      "PROFILER: (cl) Unable to load m3dtools library /system/vendor/lib64/egl/libm3dtools_vireon.so (";
  // The loader's error text varies between systems, so the fixed start, the closing `)` with its
  // newline, and the presence of something between them are checked. An empty error would give a
  // length of exactly `prefix.size() + 2` and fail the last check.
  EXPECT_EQ(logs[0].text.rfind(prefix, 0), 0u) << logs[0].text;
  EXPECT_EQ(logs[0].text.substr(logs[0].text.size() - 2), ")\n");
  EXPECT_GT(logs[0].text.size(), prefix.size() + 2) << "the loader's error text";
  EXPECT_TRUE(kx_test::finish_reaches_driver_only());
}

TEST(Profiler, AToolsLibraryThatFailsToLoadIsReported) {
  // A root of this test's own: the tools library disappears between the
  // enablement test and the load.
  namespace fs = std::filesystem;
  char dir[] = "/tmp/kx_profiler_root_XXXXXX";
  const fs::path root = mkdtemp(dir);
  fs::copy(fs::path(KX_TEST_ROOTS) / "profiler", root, fs::copy_options::recursive);
  FakeStack stack("profiler", kx_test::kProfilerOn);
  setenv("OPENCLWRAPPER_VENDOR_ROOT", root.c_str(), 1);
  kx_test::set_getters(1, 0);
  fake::set_hook("m3dToolsDrvGetEnvironmentVariable", [&] { fs::remove(root / "lib64/egl/libm3dtools_vireon.so"); });
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  auto logs = fake::calls_named("os_alog");
  ASSERT_FALSE(logs.empty());
  expect_profiler_log(logs[0], "mclToolsDriverInit", "PROFILER: Unable to load mcltools library %s (%s)\n");
  EXPECT_EQ(logs[0].text.rfind("PROFILER: Unable to load mcltools library "
                               "/system/vendor/lib64/egl/libm3dtools_vireon.so (",
                               0),
            0u)
      << logs[0].text;
  EXPECT_EQ(count_of("mclToolsInit"), 0u);
  EXPECT_TRUE(kx_test::finish_reaches_driver_only());
  fs::remove_all(root);
}

TEST(Profiler, TheToolsStartUpMayCallTheDriverTierAndTheSwitch) {
  FakeStack stack("profiler");
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  setenv("OPENCLWRAPPER_PROPERTIES", kx_test::kProfilerOn, 1);
  fake::set_hook("mclToolsInit", [] {
    auto service = kx_test::symbol_service();
    reinterpret_cast<decltype(&clGetPlatformIDs)>(service("mCLDrvAPI_clGetPlatformIDs"))(0, nullptr, nullptr);
    reinterpret_cast<decltype(&clFinish)>(service("mCLDrvAPI_clFinish"))(nullptr);
    reinterpret_cast<void (*)(int)>(service("mclToolsJumpTableSelectTarget"))(1);
  });
  // Entered with the driver lock held, from the driver tier's hook.
  auto done = std::async(std::launch::async, [] { return mCLDrvAPI_clGetPlatformIDs(0, nullptr, nullptr); });
  ASSERT_EQ(done.wait_for(kx_test::deadline(std::chrono::seconds(60))), std::future_status::ready)
      << "hang: a deadlock in the tools library's start";
  EXPECT_EQ(done.get(), CL_SUCCESS);
  EXPECT_EQ(count_of("mclToolsInit"), 1u);
  EXPECT_EQ(count_of("kx_finish"), 1u);
  EXPECT_TRUE(kx_test::finish_reaches_driver_only()) << "the load ends with the driver tier";
}

TEST(Profiler, TheToolsStartUpFromDiscoveryDoesNotDeadlock) {
  FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  fake::set_hook("mclToolsInit", [] {
    auto service = kx_test::symbol_service();
    reinterpret_cast<decltype(&clFinish)>(service("mCLDrvAPI_clFinish"))(nullptr);
    reinterpret_cast<decltype(&clGetPlatformIDs)>(service("mCLDrvAPI_clGetPlatformIDs"))(0, nullptr, nullptr);
  });
  auto done = std::async(std::launch::async, get_platform_ids);
  ASSERT_EQ(done.wait_for(kx_test::deadline(std::chrono::seconds(60))), std::future_status::ready)
      << "hang: a deadlock in the tools library's start";
  EXPECT_EQ(done.get(), CL_SUCCESS);
  EXPECT_EQ(count_of("mclToolsInit"), 1u);
  EXPECT_TRUE(kx_test::finish_reaches_shim());
}

TEST(Profiler, TheSymbolServiceAnswersTheDriverTierAndTheSwitchOnly) {
  FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  auto service = kx_test::symbol_service();
  ASSERT_NE(service, nullptr);
  std::vector<std::string> members = kx_test::api_slot_order();
  members.push_back("clQueryMLInterfaceVersionsMERO");
  members.push_back("clGetMLInterfaceMERO");
  // Addresses are compared, so the service must hand out the library's own driver tier functions,
  // not wrappers around them. The two ML entries are appended by hand to the slot list.
  for (const std::string& api : members) {
    std::string name = "mCLDrvAPI_" + api;
    EXPECT_EQ(service(name.c_str()), kx_test::library_symbol(name.c_str())) << name;
  }
  EXPECT_EQ(service("mclToolsJumpTableSelectTarget"), kx_test::library_symbol("mclToolsJumpTableSelectTarget"));
  // Near misses find nothing in this library.
  for (const char* name : {"mcldrvapi_clGetPlatformIDs", "mCLDrvAPI_clGetPlatformIDs ", "mCLDrvAPI_", ""})
    EXPECT_EQ(service(name), nullptr) << '"' << name << '"';
  // Other names come from the "libOpenCL.so" opened for the tools library:
  // this very library, not another OpenCL library installed on the system.
  for (const char* name : {"clGetPlatformIDs", "mCLDefaultAPI_clFinish", "mclToolsDriverInit", "g_JumpTableKX"})
    EXPECT_EQ(service(name), kx_test::library_symbol(name)) << name;
  EXPECT_EQ(service("kx_probe_symbol"), nullptr) << "searched in libOpenCL.so, not in the global scope";
}

TEST(ProfilerAtExit, ReleasesBringTheCountToZeroAndUnloadOnce) {
  std::string log = kx_test::exit_log_of([] {
    FakeStack stack("profiler", kx_test::kProfilerOn);
    kx_test::set_getters(1, 0);
    get_platform_ids();    // loads, then counts again in the driver tier's hook
    get_platform_ids();    // counts in the hook
    mclToolsDriverInit();  // counts
  });
  EXPECT_EQ(kx_test::occurrences(log, "mclToolsRelease"), 1u) << log;
  EXPECT_TRUE(log.ends_with("mclToolsRelease (nil)\nunloaded\n")) << log;
}

TEST(ProfilerAtExit, AToolsLibraryWithoutReleaseIsStillClosed) {
  std::string log = kx_test::exit_log_of([] {
    FakeStack stack("profiler_without_release", kx_test::kProfilerOn);
    kx_test::set_getters(1, 0);
    get_platform_ids();
    fake::clear();
  });
  EXPECT_EQ(kx_test::occurrences(log, "mclToolsRelease"), 0u) << log;
  EXPECT_TRUE(log.ends_with("unloaded\n")) << log;
}

TEST(ProfilerAtExit, AFailedLoadRegistersAReleaseThatDoesNothing) {
  std::string log = kx_test::exit_log_of([] {
    FakeStack stack("profiler_without_init", kx_test::kProfilerOn);
    kx_test::set_getters(1, 0);
    get_platform_ids();
  });
  EXPECT_EQ(kx_test::occurrences(log, "mclToolsRelease"), 0u) << log;
  // `exit_log_of` returns this text when the child does not exit with 0. It contains no
  // `mclToolsRelease`, so without this line the check above would also pass for a crashed child.
  EXPECT_NE(log, "child failed");
}

// Many threads call through the table while others initialise, switch the
// tier and run discovery: nothing crashes or deadlocks, and at exit the count
// comes back to zero exactly once.
TEST(ProfilerAtExit, StressedInitialisationKeepsTheCountConsistent) {
  std::string log = kx_test::exit_log_of([] {
    FakeStack stack("profiler", kx_test::kProfilerOn);
    kx_test::set_getters(1, 0);
    get_platform_ids();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 300; ++i) {
          clFinish(nullptr);
          clEnqueueRecordingSVMMERO(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, nullptr);
          clSetKernelArg(nullptr, 0, 0, nullptr);
        }
      });
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 40; ++i) mclToolsDriverInit();
      });
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) mclToolsJumpTableSelectTarget(i % 2);
    });
    threads.emplace_back([] {
      for (int i = 0; i < 40; ++i) get_platform_ids();
    });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(kx_test::occurrences(log, "mclToolsRelease"), 1u) << log;
  EXPECT_TRUE(log.ends_with("mclToolsRelease (nil)\nunloaded\n")) << log;
}

}  // namespace
