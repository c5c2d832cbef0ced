// Deadlines of the tests. A deadline detects a hang and never asserts a
// time: each is a base figure, what the normal build on an idle machine
// needs with room to spare, times how much slower this configuration and
// this machine are (cmake/test_time.cmake states the factors). A child
// process can name the step it is in, which a hang's report then shows.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kx_test {

// KX_TEST_TIME_FACTOR as ctest hands it to every test; in a test run by
// hand, this configuration's factor times KX_TEST_TIME_SCALE (default 1).
inline double time_factor() {
  static const double factor = [] {
    auto number = [](const char* name, double fallback) {
      const char* text = std::getenv(name);
      if (text == nullptr || *text == '\0') return fallback;
      char* end = nullptr;
      double value = std::strtod(text, &end);
      if (*end != '\0' || !(value > 0)) {
        std::fprintf(stderr, "%s is '%s': a positive number is wanted\n", name, text);
        std::exit(2);
      }
      return value;
    };
    return number("KX_TEST_TIME_FACTOR", KX_TEST_CONFIGURATION_TIME_FACTOR * number("KX_TEST_TIME_SCALE", 1));
  }();
  return factor;
}

// The base `seconds` times the factor, rounded up.
inline unsigned deadline_seconds(unsigned seconds) { return static_cast<unsigned>(std::ceil(seconds * time_factor())); }

template <typename Rep, typename Period>
std::chrono::milliseconds deadline(std::chrono::duration<Rep, Period> base) {
  return std::chrono::milliseconds(
      static_cast<long long>(std::ceil(std::chrono::duration<double, std::milli>(base).count() * time_factor())));
}

// "Suite.Case" of the running test, for a hang's report.
inline std::string current_case() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("(no test)");
}

// What a child of how_child_ends is doing, in memory its parent shares, so
// that a child that hangs is reported with the step it was in.
struct ChildStep {
  char text[200];
};
inline ChildStep*& child_step_page() {
  static ChildStep* page = nullptr;
  return page;
}
inline ChildStep* new_child_step_page() {
  void* page = mmap(nullptr, sizeof(ChildStep), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<ChildStep*>(page);
}

// In a child of how_child_ends: names the step it starts ("building the
// program"), shown if the child hangs from then on.
inline void child_step(const char* what) {
  if (ChildStep* page = child_step_page()) {
    std::strncpy(page->text, what, sizeof page->text - 1);
    page->text[sizeof page->text - 1] = '\0';
  }
}

// The report of a deadline reached: "hang: <case>: <what> (<step>) <how>,
// deadline <base> s x <factor>", also written to standard error at once.
inline std::string hang_report(const std::string& what, const ChildStep* step, const std::string& how,
                               unsigned base_seconds) {
  std::string report = "hang: " + current_case() + ": " + what;
  if (step && step->text[0]) report += std::string(" (") + step->text + ")";
  char deadline[96];
  std::snprintf(deadline, sizeof deadline, ", deadline %u s x %g = %u s", base_seconds, time_factor(),
                deadline_seconds(base_seconds));
  report += " " + how + deadline;
  std::fprintf(stderr, "%s\n", report.c_str());
  return report;
}

}  // namespace kx_test
