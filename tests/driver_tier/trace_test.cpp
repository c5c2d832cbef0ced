// System trace around driver calls: a section only when both the panel bit
// and the graphics tag are on, the test made afresh at both edges, the lock
// taken and released exactly once either way.
#include <gtest/gtest.h>

#include "fake_journal.h"
#include "kx_cl.h"
#include "kx_fake_stack.h"

namespace {

using kx_test::FakeStack;

// Keeps only the order of the calls; arguments are checked in driver_tier_test.cpp.
std::vector<std::string> names(const std::vector<fake::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

// The same five calls are expected whether or not a section is written, so tracing must not add to
// the journal or change the locking.
const std::vector<std::string> kProtocol = {"kx_common_lock_global_mutex", "get_panel_settings", "kx_retain_context",
                                            "get_panel_settings", "kx_common_unlock_global_mutex"};

void bind_and_clear() {
  ASSERT_EQ(clGetPlatformIDs(0, nullptr, nullptr), CL_SUCCESS);
  fake::clear();
}

// The tags are on here and the panel bit is left clear; the next test has it the other way round.
// Together they show that neither is enough alone.
TEST(Trace, PanelBitClearMeansNoSection) {
  FakeStack stack("complete", kx_test::kTraceTags);
  bind_and_clear();
  EXPECT_EQ(clRetainContext(nullptr), CL_SUCCESS);
  EXPECT_EQ(names(fake::calls()), kProtocol);
  EXPECT_EQ(stack.trace(), "");
}

TEST(Trace, PanelBitWithoutTheGraphicsTagMeansNoSection) {
  FakeStack stack("complete", "debug.atrace.tags.enableflags=0x1");
  bind_and_clear();
  fake::set_tracing_bit(true);
  EXPECT_EQ(clRetainContext(nullptr), CL_SUCCESS);
  EXPECT_EQ(names(fake::calls()), kProtocol);
  EXPECT_EQ(stack.trace(), "");
}

TEST(Trace, BothBitsOpenASectionAroundTheDriverCall) {
  FakeStack stack("complete", kx_test::kTraceTags);
  bind_and_clear();
  fake::set_tracing_bit(true);
  std::string during;
  // Reads the trace while the driver call is running, when the section must be open but not yet
  // closed.
  fake::set_hook("kx_retain_context", [&] { during = stack.trace(); });
  EXPECT_EQ(clRetainContext(nullptr), CL_SUCCESS);
  EXPECT_EQ(names(fake::calls()), kProtocol);
  EXPECT_EQ(during, FakeStack::begin_line("clRetainContext"));
  EXPECT_EQ(stack.trace(), FakeStack::begin_line("clRetainContext") + FakeStack::end_line());

  // The direct vendor entry points trace under their public names.
  EXPECT_EQ(clEventWaitForSubmissionMERO(nullptr), CL_SUCCESS);
  // Searched for, not compared whole, because the trace still holds the section of the earlier
  // clRetainContext.
  EXPECT_NE(stack.trace().find(FakeStack::begin_line("clEventWaitForSubmissionMERO")), std::string::npos);
}

// The hook changes the bit between the two panel reads. The first read finds it clear and writes
// no begin; the second finds it set and writes an end. Nothing is remembered from one edge to the
// other.
TEST(Trace, SwitchedOnDuringTheCallClosesASectionItDidNotOpen) {
  FakeStack stack("complete", kx_test::kTraceTags);
  bind_and_clear();
  fake::set_hook("kx_retain_context", [] { fake::set_tracing_bit(true); });
  EXPECT_EQ(clRetainContext(nullptr), CL_SUCCESS);
  EXPECT_EQ(stack.trace(), FakeStack::end_line());
  EXPECT_EQ(fake::calls_named("kx_common_unlock_global_mutex").size(), 1u);
}

// The reverse order gives a begin without an end. The lock does not depend on the bit, so it is
// still released exactly once.
TEST(Trace, SwitchedOffDuringTheCallLeavesTheSectionOpen) {
  FakeStack stack("complete", kx_test::kTraceTags);
  bind_and_clear();
  fake::set_tracing_bit(true);
  fake::set_hook("kx_retain_context", [] { fake::set_tracing_bit(false); });
  EXPECT_EQ(clRetainContext(nullptr), CL_SUCCESS);
  EXPECT_EQ(stack.trace(), FakeStack::begin_line("clRetainContext"));
  EXPECT_EQ(fake::calls_named("kx_common_unlock_global_mutex").size(), 1u);
}

}  // namespace
