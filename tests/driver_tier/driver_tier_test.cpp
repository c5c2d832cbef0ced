// The driver tier over the fake driver: each tabled call and each direct
// vendor entry point reaches its own driver name with its arguments and
// returns the driver's answer, inside the lock and trace protocol; the members
// that differ do exactly what differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "fake_journal.h"
#include "kx_cl.h"
#include "kx_fake_stack.h"
#include "kx_stub_table.h"
#include "kx_tiers.h"
#include "kx_test_support.h"

namespace {

using kx_test::FakeStack;
using W = std::uintptr_t;

// expect_protocol compares this as text with the first argument of the lock call, so the pointer
// itself need not match.
constexpr const char* kModulePath = "openclwrapper/kx/src/kx_api_entry_points";

// For these the tests expect a fixed answer and an empty journal: no lock, no panel read and no
// driver call. The answer is the same before and after binding.
const std::set<std::string> kConstantMembers = {"clIcdGetPlatformIDsKHR", "clReleaseDeviceEXT", "clRetainDeviceEXT",
                                                "clCreateSubDevicesEXT", "clCreateEventFromGLsyncKHR"};
// For these the journal must hold the driver call alone, so expect_protocol is not applied to
// them.
const std::set<std::string> kUnlockedMembers = {"clSetKernelArg", "clSetKernelArgSVMPointer", "clSetKernelExecInfo"};

// Binding makes journalled calls of its own. They are cleared here because the tests compare exact
// call counts and positions. The unnamed parameter only obliges the caller to have a FakeStack
// alive first.
void bind(FakeStack&) {
  ASSERT_EQ(clGetPlatformIDs(0, nullptr, nullptr), CL_SUCCESS);
  fake::clear();
}

// The journal keeps arguments as plain words, so the string is read when the check runs and must
// still exist then.
std::string text(W word) { return reinterpret_cast<const char*>(word); }

// The driver name that API function `api` reaches.
std::string driver_name_of(const std::string& api) {
  // Answered before the table is searched, because this function reaches the svm form of the
  // driver call, which its API name does not suggest.
  if (api == "clEnqueueRecordingMERO") return "kx_enqueue_recording_svm_mero";
  for (const auto& row : kx_test::driver_binding())
    if (row.stands_for == api) return row.name;
  // An empty name means that no row stands for this function; the tabled test stops on it.
  return {};
}

// Each position holds its own value, 0x1000 for the first, 0x1001 for the second and so on, so a
// swapped or repeated argument shows up in the journal. The values are not usable addresses, so
// they suit only calls that do not read through their arguments.
kx_test::Args distinct_args() {
  kx_test::Args a{};
  for (int i = 0; i < kx_test::kMaxArgs; ++i) a[i] = 0x1000 + i;
  return a;
}

// What the driver must receive for a call made with distinct_args().
std::vector<W> expected_driver_args(const std::string& api, std::size_t count) {
  // The caller takes `count` from the recorded call, so for an ordinary member this settles the
  // values and their order. The two widened calls below have a fixed length instead.
  std::vector<W> args;
  for (std::size_t i = 0; i < count; ++i) args.push_back(0x1000 + i);
  // Five API arguments become seven: two zeros go in after the fourth, which moves the last one,
  // the errcode pointer, from index 4 to index 6.
  if (api == "clCreateProgramWithSource") return {0x1000, 0x1001, 0x1002, 0x1003, 0, 0, 0x1004};
  // Thirteen API arguments become seventeen, with zeros at indexes 4, 5, 12 and 13. The fifth
  // argument, 0x1004, therefore arrives at index 6 and the eleventh, 0x100a, at index 14.
  if (api == "clEnqueueRecordingMERO")
    return {0x1000, 0x1001, 0x1002, 0x1003, 0, 0,      0x1004, 0x1005, 0x1006,
            0x1007, 0x1008, 0x1009, 0,      0, 0x100a, 0x100b, 0x100c};
  return args;
}

// The whole protocol around one driver call: lock with the module path, the
// function's name and a line; the panel read before and after; unlock.
void expect_protocol(const std::vector<fake::Call>& calls, const std::string& function,
                     const std::string& driver_call) {
  // Must be fatal, since the checks below index up to calls[4].
  ASSERT_EQ(calls.size(), 5u) << function;
  EXPECT_EQ(calls[0].name, "kx_common_lock_global_mutex");
  EXPECT_EQ(text(calls[0].args[0]), kModulePath);
  EXPECT_EQ(text(calls[0].args[1]), function);
  // Only a nonzero line is asked for here; that the lines differ between functions is left to the
  // tests, which see more than one call.
  EXPECT_GT(calls[0].args[2], 0u);
  EXPECT_EQ(calls[1].name, "get_panel_settings");
  EXPECT_EQ(calls[2].name, driver_call);
  EXPECT_EQ(calls[3].name, "get_panel_settings");
  EXPECT_EQ(calls[4].name, "kx_common_unlock_global_mutex");
  for (const auto& c : calls) EXPECT_EQ(c.thread, calls[0].thread);
}

// Each function is called through its exported symbol with a planted answer that belongs to its
// slot alone, for example 0x7705 for slot 5. A member wired to a neighbour's driver name then
// fails the search in the journal.
TEST(DriverTier, EveryTabledCallReachesItsOwnDriverNameWithItsArgumentsAndAnswer) {
  FakeStack stack("complete");
  bind(stack);
  std::map<std::string, W> lock_lines;
  const auto& slots = kx_test::api_slot_order();
  for (std::size_t slot = 1; slot < slots.size(); ++slot) {
    const std::string& api = slots[slot];
    // These two read their argument as a name and search a table in the library, so the made-up
    // words from distinct_args() cannot be passed to them. Their own tests are in
    // extension_lookup_test.cpp.
    if (api == "clGetExtensionFunctionAddress" || api == "clGetExtensionFunctionAddressForPlatform") continue;
    SCOPED_TRACE(api);
    fake::clear();
    if (kConstantMembers.count(api)) {
      EXPECT_EQ(kx_test::as_status(kx_test::call_with(kx_test::library_symbol(api.c_str()), distinct_args())), 0);
      EXPECT_TRUE(fake::calls().empty());
      continue;
    }
    const std::string driver = driver_name_of(api);
    ASSERT_FALSE(driver.empty());
    fake::set_result(driver, 0x7700 + slot);
    W raw = kx_test::call_with(kx_test::library_symbol(api.c_str()), distinct_args());
    // clSVMFree returns void, so whatever word comes back carries no answer.
    if (api != "clSVMFree") {
      EXPECT_EQ(kx_test::as_status(raw), 0x7700 + slot) << "the driver's answer";
    }
    auto calls = fake::calls();
    // Searched by name because the position varies: index 2 inside the lock protocol, index 0 for
    // an unlocked member.
    auto reached = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.name == driver; });
    ASSERT_NE(reached, calls.end());
    EXPECT_EQ(reached->args, expected_driver_args(api, reached->args.size()));
    if (kUnlockedMembers.count(api)) {
      EXPECT_EQ(calls.size(), 1u) << "no lock, no trace test";
      continue;
    }
    expect_protocol(calls, "mCLDrvAPI_" + api, driver);
    lock_lines[api] = calls[0].args[2];
  }
  // A set drops duplicates, so its size equals the map's only when no two members passed the same
  // line.
  std::set<W> distinct;
  for (const auto& [api, line] : lock_lines) distinct.insert(line);
  EXPECT_EQ(distinct.size(), lock_lines.size()) << "each member passes its own line";
}

// Unlike the tabled members, these lock under their bare public name, without the mCLDrvAPI_
// prefix.
TEST(DriverTier, DirectVendorEntryPointsCallTheirSlotUnderTheLockWithTheirPublicName) {
  FakeStack stack("complete");
  bind(stack);
  fake::set_result("kx_get_sync_obj_from_cl_event_mero", W(-5));
  EXPECT_EQ(clGetSyncObjFromCLEventMERO(reinterpret_cast<cl_event>(0x10), nullptr), -5);
  auto calls = fake::calls();
  expect_protocol(calls, "clGetSyncObjFromCLEventMERO", "kx_get_sync_obj_from_cl_event_mero");
  EXPECT_EQ(calls[2].args, (std::vector<W>{0x10, 0}));
  W sync_line = calls[0].args[2];

  fake::clear();
  fake::set_result("kx_event_wait_for_submission_mero", 3);
  EXPECT_EQ(clEventWaitForSubmissionMERO(reinterpret_cast<cl_event>(0x20)), 3);
  calls = fake::calls();
  expect_protocol(calls, "clEventWaitForSubmissionMERO", "kx_event_wait_for_submission_mero");
  EXPECT_EQ(calls[2].args, (std::vector<W>{0x20}));
  EXPECT_NE(calls[0].args[2], sync_line);
}

// The 1234 put into errcode beforehand shows that the driver's code was really written through the
// pointer. The program case matters separately, because its errcode pointer changes position on
// the way to the driver.
TEST(DriverTier, FailingDriverCallsReachTheCallerUnchanged) {
  FakeStack stack("complete");
  bind(stack);
  fake::set_result("kx_enqueue_read_buffer", W(CL_INVALID_MEM_OBJECT));
  EXPECT_EQ(clEnqueueReadBuffer(nullptr, nullptr, CL_TRUE, 0, 0, nullptr, 0, nullptr, nullptr), CL_INVALID_MEM_OBJECT);
  fake::set_errcode("kx_create_buffer", CL_INVALID_BUFFER_SIZE);
  cl_int errcode = 1234;
  EXPECT_EQ(clCreateBuffer(nullptr, 0, 0, nullptr, &errcode), nullptr);
  EXPECT_EQ(errcode, CL_INVALID_BUFFER_SIZE);
  fake::set_errcode("kx_create_program_with_source", CL_INVALID_CONTEXT);
  errcode = 1234;
  EXPECT_EQ(clCreateProgramWithSource(nullptr, 0, nullptr, nullptr, &errcode), nullptr);
  EXPECT_EQ(errcode, CL_INVALID_CONTEXT);
  // The default tier keeps its answers after binding.
  EXPECT_EQ(mCLDefaultAPI_clGetKernelSubGroupInfo(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr),
            CL_OUT_OF_HOST_MEMORY);
}

// The outputs start with recognisable values and room is offered for one entry, so a member that
// wrote a platform, device, count or error code would be noticed. Even errcode must stay 1234.
TEST(DriverTier, ConstantMembersTouchNothing) {
  FakeStack stack("complete");
  bind(stack);
  cl_platform_id platform = reinterpret_cast<cl_platform_id>(0x5);
  cl_uint count = 9;
  EXPECT_EQ(mCLDrvAPI_clIcdGetPlatformIDsKHR(1, &platform, &count), CL_SUCCESS);
  EXPECT_EQ(mCLDrvAPI_clIcdGetPlatformIDsKHR(0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(mCLDrvAPI_clReleaseDeviceEXT(nullptr), CL_SUCCESS);
  EXPECT_EQ(mCLDrvAPI_clRetainDeviceEXT(nullptr), CL_SUCCESS);
  cl_device_id device = reinterpret_cast<cl_device_id>(0x6);
  EXPECT_EQ(mCLDrvAPI_clCreateSubDevicesEXT(nullptr, nullptr, 1, &device, &count), CL_SUCCESS);
  cl_int errcode = 1234;
  EXPECT_EQ(mCLDrvAPI_clCreateEventFromGLsyncKHR(nullptr, nullptr, &errcode), nullptr);
  EXPECT_EQ(errcode, 1234);
  EXPECT_EQ(platform, reinterpret_cast<cl_platform_id>(0x5));
  EXPECT_EQ(device, reinterpret_cast<cl_device_id>(0x6));
  EXPECT_EQ(count, 9u);
  EXPECT_TRUE(fake::calls().empty());
}

TEST(DriverTier, KernelArgumentSettersDoNotWaitForTheDriverLock) {
  FakeStack stack("complete");
  bind(stack);
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  // The hook runs inside the driver call, so clFinish stays blocked between its lock and unlock
  // until `release` is set.
  fake::set_hook("kx_finish", [&] {
    inside.set_value();
    released.wait();
  });
  auto holder = std::async(std::launch::async, [] { return clFinish(nullptr); });
  inside.get_future().wait();  // the other thread now holds the driver lock
  auto setters = std::async(std::launch::async, [] {
    // OpenCL error codes are negative and success is 0, so the sum is 0 only if all three calls
    // succeed.
    return clSetKernelArg(nullptr, 0, 0, nullptr) + clSetKernelArgSVMPointer(nullptr, 0, nullptr) +
           clSetKernelExecInfo(nullptr, 0, 0, nullptr);
  });
  // Not fatal on purpose: leaving the test here would skip release.set_value(), and the
  // destructors of the std::async futures would then wait forever for the blocked thread.
  EXPECT_EQ(setters.wait_for(kx_test::deadline(std::chrono::seconds(20))), std::future_status::ready)
      << "hang: the unlocked setters wait for the driver lock";
  release.set_value();
  EXPECT_EQ(holder.get(), CL_SUCCESS);
  EXPECT_EQ(setters.get(), CL_SUCCESS);
}

// Before clGetPlatformIDs has bound anything, every driver-tier member and
// direct vendor entry point, called by its exported name, gives the not-ready
// answer of its default-tier stub and calls nothing.
TEST(DriverTier, MembersCalledBeforeBindingAnswerNotReady) {
  // There is no bind() here, because the unbound state is what is being tested.
  FakeStack stack("complete");
  std::vector<std::string> names = kx_test::api_slot_order();
  names.push_back("clQueryMLInterfaceVersionsMERO");
  names.push_back("clGetMLInterfaceMERO");
  for (const std::string& api : names) {
    SCOPED_TRACE(api);
    kx_test::Expected expected = kConstantMembers.count(api) ? kx_test::Status(0) : kx_test::not_ready_answer(api);
    // This constant member returns an event handle and not a status, so its answer is null where
    // the others give 0.
    if (api == "clCreateEventFromGLsyncKHR") expected = kx_test::Null();
    kx_test::expect_answer(kx_test::library_symbol(("mCLDrvAPI_" + api).c_str()), expected);
  }
  for (const char* direct : {"clGetSyncObjFromCLEventMERO", "clEventWaitForSubmissionMERO"}) {
    SCOPED_TRACE(direct);
    kx_test::expect_answer(kx_test::library_symbol(direct), kx_test::not_ready_answer(direct));
  }
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_EQ(stack.loaded("libKX.so"), nullptr);
}

TEST(DriverTier, WideningsPassTheirConstantArguments) {
  FakeStack stack("complete");
  bind(stack);
  const char* source = "kernel void k() {}";
  size_t length = 18;
  cl_int errcode;
  clCreateProgramWithSource(reinterpret_cast<cl_context>(0x1), 1, &source, &length, &errcode);
  auto calls = fake::calls_named("kx_create_program_with_source");
  ASSERT_EQ(calls.size(), 1u);
  // The pointers are compared as addresses, so the caller's own arrays must be handed on, not
  // copies of them.
  EXPECT_EQ(calls[0].args, (std::vector<W>{0x1, 1, W(&source), W(&length), 0, 0, W(&errcode)}));
}

}  // namespace
