// Platform discovery and driver binding: every failure path of
// clGetPlatformIDs with its result, its log line or silence, the state it
// leaves and the retry of the next call; the fallback stubs of optional
// driver names; and binding from several threads at once.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "dlsym_counter.h"
#include "fake_journal.h"
#include "kx_cl.h"
#include "kx_fake_stack.h"
#include "kx_tables.h"
#include "kx_test_support.h"

namespace {

using kx_test::exported_flag;
using kx_test::exported_slot;
using kx_test::FakeStack;

cl_int get_platform_ids() {
  cl_uint count = 0;
  cl_platform_id platforms[4];
  return clGetPlatformIDs(4, platforms, &count);
}

// The driver tier is installed exactly when a tabled call reaches the driver.
bool driver_tier_installed() {
  std::size_t before = fake::calls_named("kx_flush").size();
  clFlush(nullptr);
  return fake::calls_named("kx_flush").size() > before;
}

// `name` was looked up `times` times so far. Where look-ups are not counted
// (the sanitizer builds) the case says so by ending as skipped; its other
// checks still run, and a failure among them still fails it.
void expect_lookups(const char* name, int times) {
  if (auto n = kx_test::lookups(name)) {
    EXPECT_EQ(*n, times) << name;
  } else {
    GTEST_SKIP() << "dlsym look-ups are not counted in this build";
  }
}

// Both recording enqueues, plain and SVM, answer the fallback stub's value.
void expect_recording_enqueues_not_ready() {
  EXPECT_EQ(clEnqueueRecordingMERO(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                   nullptr),
            CL_INVALID_VALUE);
  EXPECT_EQ(clEnqueueRecordingSVMMERO(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                      nullptr, 0, nullptr, nullptr),
            CL_INVALID_VALUE);
}

void expect_one_fatal_message(const std::string& message) {
  auto logs = fake::calls_named("os_alog");
  ASSERT_EQ(logs.size(), 1u);
  const fake::Call& log = logs[0];
  EXPECT_EQ(log.args[0], 1u);  // level
  EXPECT_STREQ(reinterpret_cast<const char*>(log.args[1]), "Vireon-UNKNOWN");
  EXPECT_EQ(log.args[2], 0u);  // the third argument is null
  EXPECT_GT(log.args[3], 0u);  // a source line
  EXPECT_STREQ(reinterpret_cast<const char*>(log.args[4]), "clGetPlatformIDs");
  EXPECT_STREQ(reinterpret_cast<const char*>(log.args[5]), message.c_str());  // the message is the format
  EXPECT_EQ(log.text, message);
}

TEST(Binding, WithoutServicesLibraryNothingIsBoundOrLogged) {
  FakeStack stack("no_dvk");
  EXPECT_EQ(get_platform_ids(), CL_INVALID_VALUE);
  EXPECT_EQ(exported_flag("g_dvkInitialized"), 0);
  EXPECT_EQ(stack.loaded("libKX.so"), nullptr);
  EXPECT_EQ(clCreateBuffer(nullptr, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_TRUE(fake::calls().empty());

  stack.use_root("complete");
  EXPECT_EQ(get_platform_ids(), CL_SUCCESS) << "the next call binds in full";
  EXPECT_TRUE(driver_tier_installed());
}

TEST(Binding, ServicesWithoutOsAlogFailSilentlyAndAreLookedUpAgain) {
  FakeStack stack("dvk_without_os_alog");
  EXPECT_EQ(get_platform_ids(), CL_INVALID_VALUE);
  void* services = stack.loaded("libdvk.so");
  ASSERT_NE(services, nullptr);
  const char* names[] = {"os_strncmp", "get_panel_settings", "os_strlcpy"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exported_slot("g_JumpTableDVK", i), dlsym(services, names[i])) << names[i];
  EXPECT_EQ(exported_slot("g_JumpTableDVK", 3), nullptr);
  EXPECT_EQ(exported_flag("g_dvkInitialized"), 0);
  EXPECT_EQ(stack.loaded("libKX.so"), nullptr);

  EXPECT_EQ(get_platform_ids(), CL_INVALID_VALUE);
  expect_lookups("os_strncmp", 3);  // two bindings and the check above
  expect_lookups("os_alog", 2);
  EXPECT_TRUE(fake::calls_named("os_alog").empty());
  EXPECT_FALSE(driver_tier_installed());

  stack.use_root("complete");
  EXPECT_EQ(get_platform_ids(), CL_SUCCESS);
  expect_lookups("os_strncmp", 4);
  EXPECT_EQ(exported_flag("g_dvkInitialized"), 1);
  EXPECT_TRUE(driver_tier_installed());
}

TEST(Binding, WithoutDriverLibraryTheOpenFailureIsLogged) {
  FakeStack stack("no_kx");
  EXPECT_EQ(get_platform_ids(), CL_INVALID_VALUE);
  expect_one_fatal_message("Fatal: Failed to open libKX from libOpenCL\n");
  EXPECT_EQ(exported_flag("g_dvkInitialized"), 1);
  EXPECT_EQ(exported_flag("g_kxInitialized"), 0);
  EXPECT_EQ(clCreateBuffer(nullptr, 0, 0, nullptr, nullptr), nullptr);

  stack.use_root("complete");
  EXPECT_EQ(get_platform_ids(), CL_SUCCESS);
  EXPECT_EQ(exported_flag("g_kxInitialized"), 1);
  EXPECT_TRUE(driver_tier_installed());
  expect_lookups("os_alog", 1);  // the services stay bound from the first call
}

struct MissingName {
  const char* root;
  int failing_slot;
};

void PrintTo(const MissingName& m, std::ostream* os) { *os << m.root; }

class MissingRequiredDriverName : public testing::TestWithParam<MissingName> {};

TEST_P(MissingRequiredDriverName, FailsLogsAfterTheMutexAndIsRetriedInFull) {
  FakeStack stack(GetParam().root);
  const int failing = GetParam().failing_slot;
  // Another thread must be able to take the binding mutex while the message
  // is written: it binds (and fails) too, so the message is logged twice.
  bool first = true;
  fake::set_hook("os_alog", [&] {
    if (!std::exchange(first, false)) return;
    auto other = std::async(std::launch::async, get_platform_ids);
    EXPECT_EQ(other.wait_for(kx_test::deadline(std::chrono::seconds(20))), std::future_status::ready)
        << "hang: the other thread waits for the binding mutex, held";
  });
  EXPECT_EQ(get_platform_ids(), CL_INVALID_VALUE);
  fake::set_hook("os_alog", nullptr);
  auto logs = fake::calls_named("os_alog");
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& log : logs) EXPECT_EQ(log.text, "Fatal: Failed to load the KX jumptable\n");
  fake::clear();

  void* driver = stack.loaded("libKX.so");
  ASSERT_NE(driver, nullptr);
  for (const auto& row : kx_test::driver_binding()) {
    void* expected = row.slot < failing ? dlsym(driver, row.name.c_str()) : nullptr;
    EXPECT_EQ(exported_slot("g_JumpTableKX", row.slot), expected) << row.name;
  }
  EXPECT_EQ(exported_flag("g_kxInitialized"), 0);
  EXPECT_FALSE(driver_tier_installed());

  stack.use_root("complete");
  EXPECT_EQ(get_platform_ids(), CL_SUCCESS);
  void* complete = stack.loaded("libKX.so");
  ASSERT_NE(complete, nullptr);
  for (const auto& row : kx_test::driver_binding())
    EXPECT_EQ(exported_slot("g_JumpTableKX", row.slot), dlsym(complete, row.name.c_str())) << row.name;
  EXPECT_EQ(exported_flag("g_kxInitialized"), 1);
  EXPECT_TRUE(driver_tier_installed());
}

INSTANTIATE_TEST_SUITE_P(Binding, MissingRequiredDriverName,
                         testing::Values(MissingName{"without_kx_get_platform_ids", 0},
                                         MissingName{"without_lock_pair", 134},
                                         MissingName{"without_kx_set_perf_hint_mero", 136}),
                         [](const auto& info) { return std::string(info.param.root); });

TEST(Binding, MissingOptionalNamesGetTheirFallbackStubs) {
  FakeStack stack("without_optional_names");
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  int optional = 0;
  for (const auto& row : kx_test::driver_binding()) {
    if (row.if_missing == "required") continue;
    ++optional;
    EXPECT_EQ(exported_slot("g_JumpTableKX", row.slot), kx_test::library_symbol(row.if_missing.c_str())) << row.name;
  }
  EXPECT_EQ(optional, int(kx_list::optional_driver_slots)) << "optional in the table of facts and in the list";

  // A stub in a driver slot still runs inside the lock.
  fake::clear();
  EXPECT_EQ(clCloneKernel(nullptr, nullptr), nullptr);
  auto calls = fake::calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().name, "kx_common_lock_global_mutex");
  EXPECT_EQ(calls.back().name, "kx_common_unlock_global_mutex");
  expect_recording_enqueues_not_ready();
  EXPECT_EQ(clGetKernelSubGroupInfo(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr), CL_OUT_OF_HOST_MEMORY);
}

TEST(Binding, ADriverWithoutOnlyCloneKernelBinds) {
  FakeStack stack("without_kx_clone_kernel");
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  EXPECT_EQ(exported_flag("g_kxInitialized"), 1);
  EXPECT_EQ(exported_slot("g_JumpTableKX", 142), kx_test::library_symbol("mCLDefaultAPI_clCloneKernel"));
  EXPECT_EQ(clCloneKernel(nullptr, nullptr), nullptr);
}

TEST(Binding, ADriverWithoutTheRecordingEnqueueServesBothFormsWithTheStub) {
  FakeStack stack("without_kx_enqueue_recording_svm_mero");
  ASSERT_EQ(get_platform_ids(), CL_SUCCESS);
  EXPECT_EQ(exported_slot("g_JumpTableKX", 132), kx_test::library_symbol("mCLDefaultAPI_clEnqueueRecordingMERO"));
  fake::clear();
  expect_recording_enqueues_not_ready();
  EXPECT_EQ(fake::calls_named("kx_common_lock_global_mutex").size(), 2u) << "both still run inside the lock";
}

TEST(Binding, SuccessInstallsTheDriverTierAndForwardsTheArgumentsUnexamined) {
  FakeStack stack("complete");
  EXPECT_EQ(clFlush(nullptr), CL_INVALID_COMMAND_QUEUE);  // not ready yet
  fake::set_result("kx_get_platform_ids", std::uintptr_t(CL_PLATFORM_NOT_FOUND_KHR));
  cl_uint count = 77;
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &count), CL_PLATFORM_NOT_FOUND_KHR);
  auto calls = fake::calls_named("kx_get_platform_ids");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::uintptr_t>{0, 0, reinterpret_cast<std::uintptr_t>(&count)}));
  EXPECT_EQ(count, 77u);
  EXPECT_TRUE(driver_tier_installed());
  EXPECT_EQ(exported_flag("g_dvkInitialized"), 1);
  EXPECT_EQ(exported_flag("g_kxInitialized"), 1);

  // A second call opens the libraries again but looks nothing up again.
  fake::set_result("kx_get_platform_ids", 0);
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(fake::calls_named("kx_get_platform_ids").size(), 2u);
  expect_lookups("kx_create_buffer", 1);
  expect_lookups("os_alog", 1);

  // Linked directly, the tables are this executable's copies (copy
  // relocations): the library must have bound those.
  EXPECT_EQ(g_kxInitialized.load(), 1);
  EXPECT_EQ(g_dvkInitialized.load(), 1);
  EXPECT_EQ(reinterpret_cast<void*>(g_JumpTableKX.kx_create_buffer),
            dlsym(stack.loaded("libKX.so"), "kx_create_buffer"));
  EXPECT_EQ(reinterpret_cast<void*>(g_JumpTableDVK.os_alog), dlsym(stack.loaded("libdvk.so"), "os_alog"));
}

TEST(Binding, ConcurrentFirstCallsBindOnce) {
  FakeStack stack("complete");
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::future<cl_int>> results;
  for (int i = 0; i < kThreads; ++i)
    results.push_back(std::async(std::launch::async, [&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      return get_platform_ids();
    }));
  for (auto& r : results) EXPECT_EQ(r.get(), CL_SUCCESS);
  EXPECT_EQ(fake::calls_named("kx_get_platform_ids").size(), std::size_t(kThreads));
  for (const char* name : {"os_strncmp", "os_alog", "kx_get_platform_ids", "kx_set_context_destructor_callback"})
    expect_lookups(name, 1);
  EXPECT_TRUE(driver_tier_installed());
}

}  // namespace
