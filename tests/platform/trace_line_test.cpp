// The head of a marker file's lines is kept per thread and rewritten only
// when a part of it may have changed: these cases change each part under it
// (the clock's seconds, the CPU, the thread's name, the process after fork)
// and check every line against what it should show.
#include <cutils/trace.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_test_support.h"

namespace {

struct Line {
  std::string task;
  long tid = 0, pid = 0, cpu = 0;
  long long micros = 0;  // the time, in microseconds
  std::string payload;
};

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// One line in the systrace text format,
//   <task>-<tid> (<pid>) [<cpu>] ..... <s>.<us>: tracing_mark_write: <payload>
// with three or more CPU digits and exactly six of microseconds.
bool parse(const std::string& text, Line* line) {
  static const std::string kEvent = ": tracing_mark_write: ", kFlags = "] ..... ";
  std::size_t event = text.find(kEvent), flags = text.rfind(kFlags, event), cpu = text.rfind(" [", flags);
  std::size_t pid = text.rfind(" (", cpu), dash = text.rfind('-', pid);
  if (event == std::string::npos || flags == std::string::npos || cpu == std::string::npos ||
      pid == std::string::npos || dash == std::string::npos || dash == 0 || text.compare(cpu - 1, 1, ")") != 0)
    return false;
  std::string tid = text.substr(dash + 1, pid - dash - 1), pid_text = text.substr(pid + 2, cpu - 1 - pid - 2);
  std::string cpu_text = text.substr(cpu + 2, flags - cpu - 2);
  std::string time = text.substr(flags + kFlags.size(), event - flags - kFlags.size());
  std::size_t dot = time.find('.');
  if (!all_digits(tid) || !all_digits(pid_text) || cpu_text.size() < 3 || !all_digits(cpu_text) ||
      dot == std::string::npos || !all_digits(time.substr(0, dot)) || time.size() - dot - 1 != 6 ||
      !all_digits(time.substr(dot + 1)))
    return false;
  *line = {text.substr(0, dash),
           std::stol(tid),
           std::stol(pid_text),
           std::stol(cpu_text),
           std::stoll(time.substr(0, dot)) * 1000000 + std::stoll(time.substr(dot + 1)),
           text.substr(event + kEvent.size())};
  return true;
}

// Every line after the header, each checked for the format.
std::vector<Line> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<Line> lines;
  for (std::string text; std::getline(in, text);) {
    if (text.empty() || text[0] == '#') continue;
    Line line;
    if (parse(text, &line)) lines.push_back(line);
    else ADD_FAILURE() << "not a systrace line: " << text;
  }
  return lines;
}

long long monotonic_micros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

std::string name_of_this_thread() {
  char name[17] = {};
  prctl(PR_GET_NAME, name);
  return name;
}

class TraceLine : public ::testing::Test {
 protected:
  void SetUp() override {
    close(mkstemp(marker_));
    setenv("OPENCLWRAPPER_TRACE_MARKER", marker_, 1);
  }
  void TearDown() override { unlink(marker_); }

  // One edge, with the clock read around it.
  void edge() {
    before_.push_back(monotonic_micros());
    atrace_end_body();
    after_.push_back(monotonic_micros());
  }

  // Edges 2 ms apart until the clock's seconds have moved on at least once
  // (or three seconds have passed, which the checks then show).
  void edges_past_a_second() {
    long long start = monotonic_micros();
    const timespec pause = {0, 2000000};
    do {
      edge();
      nanosleep(&pause, nullptr);
    } while (after_.back() / 1000000 == start / 1000000 && after_.back() - start < 3000000);
    edge();
  }

  char marker_[32] = "/tmp/kx_trace_line_XXXXXX";
  std::vector<long long> before_, after_;
};

// Each line's time lies between the clock's readings around its edge, on
// either side of a change of the seconds.
TEST_F(TraceLine, TimesFollowTheClockAcrossASecond) {
  edges_past_a_second();
  std::vector<Line> lines = lines_of(marker_);
  ASSERT_EQ(lines.size(), before_.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(before_[i], lines[i].micros) << i;
    EXPECT_LE(lines[i].micros, after_[i]) << i;
    if (i) {
      EXPECT_LE(lines[i - 1].micros, lines[i].micros) << i;
    }
  }
  EXPECT_NE(lines.front().micros / 1000000, lines.back().micros / 1000000) << "the seconds never moved on";
  EXPECT_EQ(lines.back().pid, getpid());
  EXPECT_EQ(lines.back().tid, gettid());
}

// A thread kept on each CPU it may use in turn shows that CPU at once.
TEST_F(TraceLine, TheCpuIsTheOneTheThreadRunsOn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: nothing to migrate to";
  for (int round = 0; round < 2; ++round)
    for (int cpu : cpus) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      edge();
    }
  sched_setaffinity(0, sizeof allowed, &allowed);
  std::vector<Line> lines = lines_of(marker_);
  ASSERT_EQ(lines.size(), 2 * cpus.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].cpu, cpus[i % cpus.size()]) << i;
}

// A rename, by the thread itself or by another thread of the process, shows
// from the thread's first edge in a later second of the clock.
TEST_F(TraceLine, ARenamedThreadShowsItsNewNameFromTheNextSecond) {
  prctl(PR_SET_NAME, "first name");
  edge();
  prctl(PR_SET_NAME, "second name");
  long long renamed = monotonic_micros();
  edges_past_a_second();
  pthread_t self = pthread_self();
  std::thread([self] { pthread_setname_np(self, "third name"); }).join();
  long long renamed_again = monotonic_micros();
  edges_past_a_second();

  std::vector<Line> lines = lines_of(marker_);
  ASSERT_EQ(lines.size(), before_.size());
  EXPECT_EQ(lines.front().task, "first name");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    long long second = before_[i] / 1000000;
    std::string expected = second > renamed_again / 1000000 ? "third name"
                           : second > renamed / 1000000     ? "second name"
                                                            : "";
    if (!expected.empty()) {
      EXPECT_EQ(lines[i].task, expected) << i;
    }
  }
  EXPECT_EQ(lines.back().task, "third name");
  EXPECT_EQ(name_of_this_thread(), "third name");
}

// A fork child's lines carry its own process and thread ids, and its parent's
// carry theirs again after it.
TEST_F(TraceLine, AForkChildShowsItsOwnIds) {
  edge();
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);
  EXPECT_EQ(kx_test::how_child_ends([&] {
              atrace_end_body();
              long mine[2] = {long(getpid()), long(gettid())};
              if (write(ids[1], mine, sizeof mine) != sizeof mine) std::exit(3);
            }),
            "exit 0");
  long child[2] = {};
  ASSERT_EQ(read(ids[0], child, sizeof child), ssize_t(sizeof child));
  close(ids[0]);
  close(ids[1]);
  edge();
  std::vector<Line> lines = lines_of(marker_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].pid, child[0]);
  EXPECT_EQ(lines[1].tid, child[1]);
  EXPECT_EQ(lines[1].payload, "E|" + std::to_string(child[0]));
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(lines[i].pid, getpid()) << i;
    EXPECT_EQ(lines[i].tid, gettid()) << i;
    EXPECT_EQ(lines[i].payload, "E|" + std::to_string(getpid())) << i;
  }
}

}  // namespace
