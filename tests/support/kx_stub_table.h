// The not-ready answers of the default tier as documented (in
// tests/data/expected_api.txt, apart from the library's own API list, so
// that the tests check the code against an independent copy); and the check that a function gave such an answer while
// touching none of its arguments.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "kx_test_support.h"

namespace kx_test {

struct Expected {
  enum Kind { kStatus, kNull, kNoResult } kind;
  int status;
};
inline Expected Status(int value) { return {Expected::kStatus, value}; }
inline Expected Null() { return {Expected::kNull, 0}; }
inline Expected NoResult() { return {Expected::kNoResult, 0}; }

struct Row {
  Expected expected;
  std::vector<std::string> names;
};

// The stub table (the "slot" and "entry" rows of expected_api.txt), grouped
// by the value the stubs return.
inline const std::vector<Row>& stub_table() {
  static const std::vector<Row> rows = [] {
    std::map<std::string, Row> groups;
    auto add = [&](const std::string& name, const std::string& answer) {
      Row& row = groups[answer];
      row.expected = answer == "null" ? Null() : answer == "none" ? NoResult() : Status(std::stoi(answer));
      row.names.push_back(name);
    };
    for (const auto& row : expected_rows("slot")) add(row.at(1), row.at(2));
    for (const auto& row : expected_rows("entry")) add(row.at(0), row.at(1));
    std::vector<Row> out;
    for (auto& [answer, row] : groups) out.push_back(std::move(row));
    return out;
  }();
  return rows;
}

// Every argument points at its own sentinel block, so that a stub that reads
// or writes through any parameter (errcode_ret included) is caught.
struct Sentinels {
  static constexpr unsigned char kByte = 0xA5;
  unsigned char blocks[kx_test::kMaxArgs][64];
  Sentinels() { std::memset(blocks, kByte, sizeof blocks); }
  kx_test::Args args() {
    kx_test::Args a{};
    for (int i = 0; i < kx_test::kMaxArgs; ++i) a[i] = reinterpret_cast<std::uintptr_t>(blocks[i]);
    return a;
  }
  bool untouched() const {
    return std::all_of(&blocks[0][0], &blocks[0][0] + sizeof blocks, [](unsigned char b) { return b == kByte; });
  }
};

// Calls `fn` twice with sentinel arguments: it must answer `expected` and
// leave every sentinel as it was.
inline void expect_answer(void* fn, const Expected& expected) {
  ASSERT_NE(fn, nullptr);
  for (int call = 0; call < 2; ++call) {  // the same answer on every call
    Sentinels sentinels;
    std::uintptr_t raw = kx_test::call_with(fn, sentinels.args());
    if (expected.kind == Expected::kStatus) {
      EXPECT_EQ(kx_test::as_status(raw), expected.status);
    } else if (expected.kind == Expected::kNull) {
      EXPECT_EQ(raw, 0u);
    }
    EXPECT_TRUE(sentinels.untouched());
  }
}


inline void expect_stub_answer(const std::string& symbol, const Expected& expected) {
  SCOPED_TRACE(symbol);
  expect_answer(kx_test::library_symbol(symbol.c_str()), expected);
}

// The documented not-ready answer of API function `name`.
inline Expected not_ready_answer(const std::string& name) {
  for (const Row& row : stub_table())
    for (const std::string& n : row.names)
      if (name == n) return row.expected;
  ADD_FAILURE() << name << " is not in the stub table";
  return NoResult();
}

}  // namespace kx_test
