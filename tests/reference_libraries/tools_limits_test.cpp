// The profiler at its limits, over a driver tier of stand-ins: every limit
// keeps what it can and counts the rest in the reports, the same way for 0
// as for any other value, and past the limit of waiting commands a launch
// no longer asks again about the ones that wait.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "kx_test_support.h"
#include "kx_tools_on_fakes.h"

namespace {

namespace fs = std::filesystem;

using kx_test::read_text;

// The number after `label` in `text`, or -1.
long number_after(const std::string& text, const std::string& label) {
  std::size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

// The count of the first row of a report that starts with `name`, or -1.
long row_count(const std::string& report, const std::string& name) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + " ", 0) == 0) return std::atol(line.c_str() + name.size());
  return -1;
}

using Finish = cl_int(cl_command_queue);
using Marker = cl_int(cl_command_queue, cl_uint, const cl_event*, cl_event*);

class ToolsLimits : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx-tools-limits-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder_);
  }
  // Runs `calls` in a child with the profiler started with `properties`;
  // what the child noted goes to the file "noted", its log to "log".
  std::string run(const std::string& properties, const std::function<void(const kx_fakes::Tools&, std::ostream&)>& calls) {
    return kx_test::how_child_ends(
        [&] {
          // Without the services library the profiler logs to standard error.
          int log = open((folder_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          dup2(log, STDERR_FILENO);
          kx_fakes::Tools tools = kx_fakes::start_tools(
              KX_REFERENCE_TOOLS, "debug.cl.profiler.output_dir=" + folder_.string() +
                                      (properties.empty() ? "" : "," + properties));
          if (!tools.library) std::_Exit(3);
          std::ofstream noted(folder_ / "noted");
          calls(tools, noted);
          noted.close();
          tools.release(nullptr);
        },
        60);
  }
  std::string log() const { return read_text(folder_ / "log"); }
  fs::path folder_;
};

// Five host calls and three commands that complete, under limits of 0, 1
// and the defaults: what is not kept is counted, and the count is logged.
TEST_F(ToolsLimits, EveryLimitKeepsWhatItCanAndCountsTheRest) {
  struct Case {
    const char* limits;
    long calls_not_kept, commands_untimed;
  };
  const Case cases[] = {
      {"debug.cl.profiler.timeline_events=0,debug.cl.profiler.device_commands=0", 8, 3},
      {"debug.cl.profiler.timeline_events=1,debug.cl.profiler.device_commands=1", 7, 2},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    ASSERT_EQ(run(c.limits,
                  [](const kx_fakes::Tools& tools, std::ostream&) {
                    kx_fakes::commands_complete = true;
                    auto marker = tools.shim<Marker>("clEnqueueMarkerWithWaitList");
                    for (int i = 0; i < 3; ++i) marker(nullptr, 0, nullptr, nullptr);
                    auto finish = tools.shim<Finish>("clFinish");
                    for (int i = 0; i < 5; ++i) finish(nullptr);
                  }),
              "exit 0");
    std::string timeline = read_text(folder_ / "timeline.json");
    EXPECT_EQ(number_after(timeline, "\"host_calls_not_kept\":"), c.calls_not_kept);
    std::string device = read_text(folder_ / "device_timing.txt");
    EXPECT_EQ(row_count(device, "MarkerWithWaitList"), c.commands_untimed == 3 ? -1 : 3 - c.commands_untimed)
        << device;
    std::string log = this->log();
    if (c.calls_not_kept) {
      EXPECT_NE(log.find(std::to_string(c.calls_not_kept) + " host calls past the timeline's limit"), std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log.find("host calls past the timeline's limit"), std::string::npos) << log;
    }
    if (c.commands_untimed) {
      EXPECT_NE(log.find(std::to_string(c.commands_untimed) + " commands without device times"), std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log.find("commands without device times"), std::string::npos) << log;
    }
    fs::remove(folder_ / "log");
  }
}

// Commands that never complete fill the list of those awaiting their
// events; the launches after that are counted without asking about the
// waiting ones again and again.
TEST_F(ToolsLimits, PastTheLimitOfWaitingCommandsALaunchAsksNothingMostTimes) {
  constexpr long kLimit = 1000, kPast = 20000;
  ASSERT_EQ(run("debug.cl.profiler.device_commands=" + std::to_string(kLimit),
                [](const kx_fakes::Tools& tools, std::ostream& noted) {
                  auto marker = tools.shim<Marker>("clEnqueueMarkerWithWaitList");
                  for (long i = 0; i < kLimit; ++i) marker(nullptr, 0, nullptr, nullptr);
                  long before = kx_fakes::event_queries.load();
                  for (long i = 0; i < kPast; ++i) marker(nullptr, 0, nullptr, nullptr);
                  noted << kx_fakes::event_queries.load() - before;
                }),
            "exit 0");
  long queries = std::atol(read_text(folder_ / "noted").c_str());
  EXPECT_LT(queries, kPast / 10) << "questions about waiting events for " << kPast << " launches past the limit";
  // Every launch is accounted for: those still waiting at the end, and those
  // past the limit, are commands without device times.
  EXPECT_NE(log().find(std::to_string(kLimit + kPast) + " commands without device times"), std::string::npos) << log();
}

}  // namespace
