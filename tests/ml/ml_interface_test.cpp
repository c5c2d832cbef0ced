// The ML pair: bound on first use once the driver is bound, every call under
// g_globalMutex and through the driver tier's ML members.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_journal.h"
#include "kx_cl.h"
#include "kx_fake_stack.h"
#include "kx_test_support.h"

namespace {

using kx_test::exported_flag;
using kx_test::exported_slot;
using kx_test::FakeStack;
using W = std::uintptr_t;

// The platform query makes the driver bind, and clearing the journal afterwards leaves only the ML
// calls to be counted. A FakeStack must exist first.
void bind() {
  ASSERT_EQ(clGetPlatformIDs(0, nullptr, nullptr), CL_SUCCESS);
  fake::clear();
}

// There is no bind() here on purpose: an ML call must neither load the driver by itself nor mark
// the ML table as bound.
TEST(MlInterface, BeforeDriverBindingAnswersOutOfHostMemoryAndCallsNothing) {
  FakeStack stack("complete");
  EXPECT_EQ(clGetMLInterfaceMERO(nullptr, 0, 0), CL_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(clQueryMLInterfaceVersionsMERO(nullptr, nullptr, 0, nullptr), CL_OUT_OF_HOST_MEMORY);
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_EQ(stack.loaded("libKX.so"), nullptr);
  EXPECT_EQ(exported_flag("g_mlbInitialized"), 0);
}

TEST(MlInterface, BindsOnFirstUseAndCallsThroughTheDriverTier) {
  FakeStack stack("complete");
  bind();
  // 17 is neither success nor one of the errors the wrapper gives in these tests, so getting it
  // back shows that the driver's result is passed on.
  fake::set_result("mlbGetMLInterface", 17);
  int interface_storage;
  EXPECT_EQ(clGetMLInterfaceMERO(&interface_storage, 3, -4), 17);
  auto calls = fake::calls();
  // The lock comes first, the unlock last and the driver's function in the middle, so the driver
  // is entered only while the mutex is held.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].name, "kx_common_lock_global_mutex");
  EXPECT_STREQ(reinterpret_cast<const char*>(calls[0].args[1]), "mCLDrvAPI_clGetMLInterfaceMERO");
  EXPECT_EQ(calls[2].name, "mlbGetMLInterface");
  // The journal holds arguments as machine words, so -4 is expected sign-extended, as the cast
  // through cl_int makes it.
  EXPECT_EQ(calls[2].args, (std::vector<W>{W(&interface_storage), 3, W(cl_int(-4))}));
  EXPECT_EQ(calls[4].name, "kx_common_unlock_global_mutex");

  void* driver = stack.loaded("libKX.so");
  const char* names[] = {"mlbQueryMLInterfaceVersions", "mlbGetMLInterface", "mlbReleaseKmgrInstance"};
  // The names are listed in slot order, and each slot must hold the very address the loaded driver
  // exports.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exported_slot("g_JumpTableMLB", i), dlsym(driver, names[i])) << names[i];
  EXPECT_EQ(exported_flag("g_mlbInitialized"), 1);

  fake::set_result("mlbQueryMLInterfaceVersions", W(-3));
  cl_int a, b;
  cl_uint c;
  EXPECT_EQ(clQueryMLInterfaceVersionsMERO(&a, &b, 9, &c), -3);
  EXPECT_EQ(fake::calls_named("mlbQueryMLInterfaceVersions")[0].args, (std::vector<W>{W(&a), W(&b), 9, W(&c)}));
  EXPECT_TRUE(fake::calls_named("mlbReleaseKmgrInstance").empty()) << "bound, never called";
}

// `filled` is how many slots, counted from the first, get an address before a name is not found.
struct MissingMl {
  const char* root;
  int filled;
};
// GoogleTest finds this by its name and prints the root instead of the struct's raw bytes.
void PrintTo(const MissingMl& m, std::ostream* os) { *os << m.root; }

class MissingMlName : public testing::TestWithParam<MissingMl> {};

TEST_P(MissingMlName, MakesEveryMlCallFailWithInvalidValue) {
  FakeStack stack(GetParam().root);
  bind();
  // The second round shows that a failed binding is not taken for a finished one: the answer is
  // the same again.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(clGetMLInterfaceMERO(nullptr, 0, 0), CL_INVALID_VALUE);
    EXPECT_EQ(clQueryMLInterfaceVersionsMERO(nullptr, nullptr, 0, nullptr), CL_INVALID_VALUE);
  }
  EXPECT_EQ(exported_flag("g_mlbInitialized"), 0);
  // Binding stops at the first missing name and keeps what it had found: with `filled` at 2, slots
  // 0 and 1 are set and slot 2 is null.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exported_slot("g_JumpTableMLB", i) != nullptr, i < GetParam().filled) << i;
  // rfind from position 0 matches only at the start of the name, so this says that no driver ML
  // function was called, even one whose slot was filled.
  for (const auto& call : fake::calls()) EXPECT_EQ(call.name.rfind("mlb", 0), std::string::npos) << call.name;
}

INSTANTIATE_TEST_SUITE_P(MlInterface, MissingMlName,
                         testing::Values(MissingMl{"without_mlbReleaseKmgrInstance", 2},
                                         MissingMl{"with_ml_query_only", 1}),
                         [](const auto& info) { return std::string(info.param.root); });

TEST(MlInterface, ConcurrentFirstCallsBindOnce) {
  FakeStack stack("complete");
  bind();
  fake::set_result("mlbGetMLInterface", 1);
  // The counter holds all eight threads back until the last has arrived, so that their first calls
  // overlap. std::launch::async is required: deferred tasks would run one at a time inside get(),
  // and the first would wait forever.
  std::atomic<int> ready{0};
  std::vector<std::future<cl_int>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(std::async(std::launch::async, [&] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      return clGetMLInterfaceMERO(nullptr, 0, 0);
    }));
  for (auto& r : results) EXPECT_EQ(r.get(), 1);
  EXPECT_EQ(fake::calls_named("mlbGetMLInterface").size(), 8u);
  EXPECT_EQ(exported_flag("g_mlbInitialized"), 1);
}

TEST(MlInterface, CallsAreSerialisedByTheGlobalMutex) {
  FakeStack stack("complete");
  bind();
  // While one ML call is inside the driver, another thread's ML call must not
  // get in, although the driver lock is recursive and free in between.
  std::future<cl_int> other;
  // The hook runs inside the driver's function, while the first call holds the mutex. It must not
  // wait for `other` there, because that thread needs the same mutex.
  fake::set_hook("mlbGetMLInterface", [&] {
    if (other.valid()) return;
    other = std::async(std::launch::async, [] { return clQueryMLInterfaceVersionsMERO(nullptr, nullptr, 0, nullptr); });
    // The pause gives the second thread time to get in if nothing stops it. A slow start cannot
    // fail the test, since its call is then recorded after the mark anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fake::record("first call done", {});
  });
  EXPECT_EQ(clGetMLInterfaceMERO(nullptr, 0, 0), CL_SUCCESS);
  EXPECT_EQ(other.get(), CL_SUCCESS);
  std::vector<std::string> order;
  // Lock calls and the like are left out, so that only the order of the mark and the second driver
  // call is compared.
  for (const auto& call : fake::calls())
    if (call.name == "first call done" || call.name == "mlbQueryMLInterfaceVersions") order.push_back(call.name);
  EXPECT_EQ(order, (std::vector<std::string>{"first call done", "mlbQueryMLInterfaceVersions"}));
}

}  // namespace
