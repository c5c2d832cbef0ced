// The not-ready answers of the default tier, before anything is bound: each
// stub returns its fixed value and touches none of its arguments, called by
// its exported mCLDefaultAPI_ name and, where the entry point is tabled,
// through the public entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kx_stub_table.h"
#include "kx_test_support.h"

namespace {

using kx_test::expect_stub_answer;
using kx_test::Expected;
using kx_test::Row;
using kx_test::stub_table;

bool is_tabled(const std::string& name) {
  const auto& slots = kx_test::api_slot_order();
  auto it = std::find(slots.begin(), slots.end(), name);
  return it != slots.end() && it != slots.begin();  // slot 0 binds before it forwards
}

TEST(DefaultTier, EveryStubAnswersItsValueAndTouchesNoArgument) {
  for (const Row& row : stub_table())
    for (const std::string& name : row.names) expect_stub_answer("mCLDefaultAPI_" + name, row.expected);
}

TEST(DefaultTier, TabledEntryPointsAnswerWithTheirStubBeforeBinding) {
  int tabled = 0;
  for (const Row& row : stub_table())
    for (const std::string& name : row.names)
      if (is_tabled(name)) {
        expect_stub_answer(name, row.expected);
        ++tabled;
      }
  EXPECT_EQ(tabled, int(kx_test::api_slot_order().size()) - 1) << "every slot but clGetPlatformIDs'";
}

}  // namespace
