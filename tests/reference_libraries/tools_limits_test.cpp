// The profiler at its limits, over a driver tier of stand-ins: every limit
// keeps what it can and counts the rest in the reports, the same way for 0
// as for any other value, and past the limit of waiting commands a launch
// no longer asks again about the ones that wait.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kx_test_support.h"
#include "kx_tools_on_fakes.h"
#include "kx_trace_check.h"

namespace {

namespace fs = std::filesystem;

using kx_test::read_text;

// The fields of the first row of a report that starts with `name` (the
// name first), or none.
std::vector<std::string> row(const std::string& report, const std::string& name) {
  std::istringstream lines(report);
  std::vector<std::string> fields;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + " ", 0) == 0) {
      std::istringstream words(line);
      for (std::string word; words >> word;) fields.push_back(word);
      break;
    }
  return fields;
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
  std::string run(const std::string& properties,
                  const std::function<void(const kx_fakes::Tools&, std::ostream&)>& calls) {
    return kx_test::how_child_ends(
        [&] {
          // Without the services library the profiler logs to standard error.
          int log = open((folder_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          dup2(log, STDERR_FILENO);
          kx_fakes::Tools tools =
              kx_fakes::start_tools(KX_REFERENCE_TOOLS, "debug.cl.profiler.output_dir=" + folder_.string() +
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

// Eight host calls and three commands, in flight together (they complete
// only before the release), under limits of 0, 1 and the defaults: what is
// not kept is counted, in the device report's Untimed column and the log,
// and the trace holds the rest.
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
                    kx_fakes::commands_complete = false;
                    auto marker = tools.shim<Marker>("clEnqueueMarkerWithWaitList");
                    for (int i = 0; i < 3; ++i) marker(nullptr, 0, nullptr, nullptr);
                    auto finish = tools.shim<Finish>("clFinish");
                    for (int i = 0; i < 5; ++i) finish(nullptr);
                    kx_fakes::commands_complete = true;  // read at the release
                  }),
              "exit 0");
    // Count counts every command; the last column those without times.
    std::vector<std::string> markers = row(read_text(folder_ / "device_timing.txt"), "MarkerWithWaitList");
    ASSERT_EQ(markers.size(), 11u) << read_text(folder_ / "device_timing.txt");
    EXPECT_EQ(markers[1], "3");
    EXPECT_EQ(markers.back(), std::to_string(c.commands_untimed));
    std::string log = this->log();
    // The log names what was counted and not kept, and only that.
    EXPECT_EQ(kx_test::counted_not_kept(log, "host calls off the timeline"), c.calls_not_kept) << log;
    EXPECT_EQ(kx_test::counted_not_kept(log, "commands without device times"), c.commands_untimed) << log;
    EXPECT_NE(log.find("; " + std::to_string(c.commands_untimed) + " without device times"), std::string::npos) << log;
    // The trace: the calls kept on the thread's track, the timed commands as
    // slices and the others as instants on the queue's, a flow from each
    // enqueue call kept. The stand-ins' device times are one constant, so
    // flows are paired by id, not in the order written.
    kx_test::CheckedTrace trace = kx_test::check_trace({folder_ / "trace.pftrace"}, false, true);
    ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
    const std::string queue = "queues made before profiling";
    EXPECT_EQ(trace.sum("slices") - trace.sum("slices", queue), 8 - c.calls_not_kept) << trace.counts;
    EXPECT_EQ(trace.sum("slices", queue), 3 - c.commands_untimed) << trace.counts;
    EXPECT_EQ(trace.sum("instants", queue), c.commands_untimed) << trace.counts;
    const long markers_kept = std::min(3L, 8 - c.calls_not_kept);  // the first three calls
    EXPECT_EQ(trace.counts["flows"]["started"], markers_kept) << trace.counts;
    EXPECT_EQ(trace.counts["flows"]["ended"], markers_kept) << trace.counts;
    EXPECT_EQ(trace.flows("unpaired"), 0) << trace.counts;
    fs::remove(folder_ / "log");
    fs::remove(folder_ / "trace.pftrace");  // made new by each run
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
