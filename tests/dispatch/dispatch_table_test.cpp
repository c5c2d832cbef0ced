// The table switch and the forwarding path: every tabled public entry point
// reaches exactly its own slot with its arguments untouched, and a switch
// under concurrent calls lands each call on the old or the new tier.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "fake_journal.h"
#include "kx_internal.h"
#include "kx_test_support.h"

namespace {

// What a recorder saw in its latest call. The slot stays at -1 until a recorder runs, and args
// past the arity stay zero.
struct Record {
  int slot = -1;
  int arity = 0;
  std::uintptr_t args[kx_test::kMaxArgs] = {};
};
// One copy per thread: a recorder runs on its caller's thread, so the concurrent callers further
// down never write to the same record, and a test reads back its own call.
thread_local Record last_call;

// A table whose slot i records i and the arguments it received, and answers
// `Answer` (for results of integer or pointer type).
template <int Answer, int Slot, typename Signature>
struct Recorder;
// The partial specialization splits a function type into result and parameters, so call has
// exactly the slot's signature and its address fits the table without a cast.
template <int Answer, int Slot, typename R, typename... A>
struct Recorder<Answer, Slot, R(A...)> {
  static R call(A... a) {
    last_call = Record{Slot, int(sizeof...(A)), {fake::word(a)...}};
    if constexpr (std::is_pointer_v<R>) return reinterpret_cast<R>(std::uintptr_t(Answer));
    else if constexpr (!std::is_void_v<R>) return R(Answer);
  }
};

// The initializers are positional: each row of kx_api.def fills the next member, while its slot
// number becomes the number the recorder reports.
template <int Answer>
const KxTierApiSlots recording_table = {
#define KX_API(slot, name, ...) &Recorder<Answer, slot, kx_sig::name>::call,
#include "kx_api.def"
};

// Each position gets its own value, 0x1000 for argument 0 up to 0x1010 for argument 16, so a
// swapped, shifted or lost argument shows. The values are small enough to survive a 32-bit
// parameter.
kx_test::Args distinct_args() {
  kx_test::Args a{};
  for (int i = 0; i < kx_test::kMaxArgs; ++i) a[i] = 0x1000 + i;
  return a;
}

void* public_entry(const std::string& name) { return dlsym(RTLD_DEFAULT, name.c_str()); }

TEST(TableSwitch, EachTabledEntryPointReachesItsOwnSlotWithItsArguments) {
  openclwrapper::table_switch(recording_table<7>);
  const auto& slots = kx_test::api_slot_order();
  ASSERT_EQ(slots.size(), sizeof(KxTierApiSlots) / sizeof(void*)) << "the slot order file and the table agree";
  // Slot 0, clGetPlatformIDs, is left out because it binds before it forwards.
  for (int slot = 1; slot < int(slots.size()); ++slot) {
    SCOPED_TRACE(slots[slot]);
    void* fn = public_entry(slots[slot]);
    ASSERT_NE(fn, nullptr);
    // Without this reset, a call that reached no recorder would be judged by the record of the
    // previous slot.
    last_call = Record{};
    kx_test::call_with(fn, distinct_args());
    ASSERT_EQ(last_call.slot, slot);
    // Only the arity is compared, since call_with is handed the full argument set whatever the
    // entry point takes.
    for (int i = 0; i < last_call.arity; ++i) EXPECT_EQ(last_call.args[i], 0x1000u + i) << "argument " << i;
  }
}

TEST(TableSwitch, LongSignaturesArriveWhole) {
  openclwrapper::table_switch(recording_table<7>);
  // Both take more arguments than the common 64-bit calling conventions pass in registers, so the
  // last ones travel on the stack.
  for (auto [name, arity] : {std::pair{"clEnqueueRecordingMERO", 13}, {"clEnqueueRecordingSVMMERO", 17}}) {
    SCOPED_TRACE(name);
    last_call = Record{};
    EXPECT_EQ(kx_test::as_status(kx_test::call_with(public_entry(name), distinct_args())), 7);
    EXPECT_EQ(last_call.arity, arity);
    for (int i = 0; i < arity; ++i) EXPECT_EQ(last_call.args[i], 0x1000u + i) << "argument " << i;
  }
}

TEST(TableSwitch, CopiesEverySlotAndLeavesTheMlPairAlone) {
  const KxTierMlSlots ml_before = g_JumpTableActiveML;
  openclwrapper::table_switch(recording_table<1>);
#define KX_API(slot, name, ...) EXPECT_EQ(g_JumpTableActive.name.load(), recording_table<1>.name) << #name;
#include "kx_api.def"
  EXPECT_EQ(g_JumpTableActiveML.clGetMLInterfaceMERO, ml_before.clGetMLInterfaceMERO);
  EXPECT_EQ(g_JumpTableActiveML.clQueryMLInterfaceVersionsMERO, ml_before.clQueryMLInterfaceVersionsMERO);
}

TEST(TableSwitch, CallsDuringSwitchesReachTheOldOrTheNewTier) {
  // Starts on a known tier, so that answers given before the first switch of the loop are already
  // 1 or 2.
  openclwrapper::table_switch(recording_table<1>);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      while (!stop.load()) {
        cl_int flush = clFlush(nullptr);
        cl_int svm = clEnqueueRecordingSVMMERO(nullptr, nullptr, 1, nullptr, 2, nullptr, 3, nullptr, 4, nullptr, 5,
                                               nullptr, 6, nullptr, 7, nullptr, nullptr);
        void* map = clEnqueueMapBuffer(nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
        // Each result is judged alone, because a switch may fall between two calls: flush 1 with
        // svm 2 is fine, any third value is not.
        bool ok = (flush == 1 || flush == 2) && (svm == 1 || svm == 2) &&
                  (map == reinterpret_cast<void*>(1) || map == reinterpret_cast<void*>(2));
        if (!ok) bad.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  // Even rounds install tier 2 and odd rounds tier 1, so the last round, 1999, leaves tier 1.
  for (int i = 0; i < 2000; ++i) openclwrapper::table_switch(i % 2 ? recording_table<1> : recording_table<2>);
  while (calls.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

namespace {

// Two threads switching to opposite tiers at the same moment: once both are
// done, every slot is on the tier of the one that switched last.
TEST(TableSwitch, OppositeSwitchesAtOnceLeaveOneWholeTier) {
  // A bad interleaving depends on timing, so the race is run many times.
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> ready{0};
    auto switcher = [&](const KxTierApiSlots& table) {
      ready.fetch_add(1);
      // Spins without yielding so that both threads leave the loop as close together as possible.
      while (ready.load() < 2) {
      }
      openclwrapper::table_switch(table);
    };
    std::thread one(switcher, std::cref(recording_table<1>));
    std::thread two(switcher, std::cref(recording_table<2>));
    one.join();
    two.join();
    int on_one = 0, on_two = 0;
// Each comparison adds 0 or 1, so the two sums count the slots found on each tier.
#define KX_API(slot, name, ...) \
  on_one += g_JumpTableActive.name.load() == recording_table<1>.name; \
  on_two += g_JumpTableActive.name.load() == recording_table<2>.name;
#include "kx_api.def"
    constexpr int kSlots = sizeof(KxTierApiSlots) / sizeof(void*);
    // A mixture of the two tiers leaves both counts below kSlots.
    ASSERT_TRUE(on_one == kSlots || on_two == kSlots)
        << "round " << round << ": " << on_one << " slots on one tier, " << on_two << " on the other";
  }
}

// The three setters answer 7, 8 and 9, so a result tells which one was reached.
cl_int driver_set_kernel_arg(cl_kernel, cl_uint, size_t, const void*) { return 7; }
cl_int driver_set_kernel_arg_svm(cl_kernel, cl_uint, const void*) { return 8; }
cl_int driver_set_kernel_exec_info(cl_kernel, cl_kernel_exec_info, size_t, const void*) { return 9; }

// Once the driver is bound, the unlocked setters' slots hold the driver's
// functions themselves; every other slot, and every slot before binding,
// holds the driver-tier member.
TEST(TableSwitch, DriverTierPutsTheDriversSettersInTheirSlotsOnceBound) {
  openclwrapper::switch_to_driver_tier();
#define KX_API(slot, name, ...) EXPECT_EQ(g_JumpTableActive.name.load(), g_JumpTableDrv.api.name) << #name;
#include "kx_api.def"

  g_JumpTableKX.kx_set_kernel_arg = &driver_set_kernel_arg;
  g_JumpTableKX.kx_set_kernel_arg_svm_pointer = &driver_set_kernel_arg_svm;
  g_JumpTableKX.kx_set_kernel_exec_info = &driver_set_kernel_exec_info;
  // Stored after the three pointers, with release order, so a thread that reads 1 with acquire
  // order also sees them.
  g_kxInitialized.store(1, std::memory_order_release);
  openclwrapper::switch_to_driver_tier();
  EXPECT_EQ(clSetKernelArg(nullptr, 0, 0, nullptr), 7);
  EXPECT_EQ(clSetKernelArgSVMPointer(nullptr, 0, nullptr), 8);
  EXPECT_EQ(clSetKernelExecInfo(nullptr, 0, 0, nullptr), 9);
  int direct = 0;
// Counts the slots that differ from the driver-tier member. Exactly three means that no slot
// besides the setters was replaced.
#define KX_API(slot, name, ...) \
  if (g_JumpTableActive.name.load() != g_JumpTableDrv.api.name) ++direct;
#include "kx_api.def"
  EXPECT_EQ(direct, 3);
}

}  // namespace
