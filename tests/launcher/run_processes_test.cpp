// The run's processes as the launcher takes them from their folders: whose
// summary is read, why one is not, how each ended, and which are busiest.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run_processes.h"

namespace {

namespace fs = std::filesystem;

// The counts are the same in each summary, so a total over n summaries is n times the figure here.
// Token and ending are pasted in without escaping and must hold no quote or backslash.
std::string summary_text(const std::string& token, long long pid, const std::string& ended, double device_us,
                         double api_us) {
  return "{\"format\": 1, \"run_token\": \"" + token + "\", \"pid\": " + std::to_string(pid) +
         ", \"command_line\": [\"./p\"], \"ended\": \"" + ended +
         "\", \"run_us\": 10, \"api_us\": " + std::to_string(api_us) + ", \"device_us\": " + std::to_string(device_us) +
         ", \"calls\": 5, \"failed_calls\": 1, \"commands\": 3, \"commands_timed\": 2, \"commands_untimed\": 1, "
         "\"builds\": 1, \"failed_builds\": 0, \"objects_alive\": null, \"dropped\": {\"call log lines\": 2}, "
         "\"files\": [], \"functions\": [], \"kernels\": [], \"commands_by_type\": [], \"shapes\": [], "
         "\"transfers\": [], \"queues\": []}";
}

// Each test makes its own Scratch, which empties the folder at the start and removes it at the end
// unless something failed.
struct Scratch {
  Scratch() : path(fs::path(::testing::TempDir()) / ("kx-run-processes-" + std::to_string(getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() {
    if (!::testing::Test::HasFailure()) fs::remove_all(path);
  }
  // A folder holding `summary` as its summary.json ("" for none).
  kxprof::RunFolder folder(const std::string& name, const std::string& summary) {
    fs::create_directory(path / name);
    kxprof::RunFolder f{(path / name).string(), {}};
    if (!summary.empty()) {
      std::ofstream(path / name / "summary.json") << summary;
      // The listing names summary.json only when the file was written, so an empty `summary` means
      // a folder where both the file and its entry are absent.
      f.files.push_back("summary.json");
    }
    return f;
  }
  fs::path path;
};

TEST(LauncherRunProcesses, OnlyTheRunsOwnSummariesAreTakenAndTheRestAreSaid) {
  Scratch s;
  const std::vector<kxprof::RunFolder> folders = {
      s.folder("a-10", summary_text("tok", 10, "release", 5, 1)),
      s.folder("b-11", summary_text("another run's", 11, "release", 50, 1)),
      s.folder("c-12", ""),  // ended before its reports
      s.folder("d-13", "{\"format\": 1, \"calls\": -1}"),
      s.folder("e-14", summary_text("tok", 14, "signal SIGTERM", 7, 2)),
  };
  // The result has one entry per folder, in the order given, including those whose summary was not
  // taken; the indexes below rely on that.
  const std::vector<kxprof::RunProcess> p = kxprof::read_run_processes(folders, "tok");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_TRUE(p[0].read);
  EXPECT_EQ(p[0].problem, "");
  EXPECT_FALSE(p[1].read);
  EXPECT_NE(p[1].problem.find("is another run's"), std::string::npos) << p[1].problem;
  EXPECT_EQ(p[1].summary.device_us, 0) << "nothing of it is counted";
  EXPECT_FALSE(p[2].read);
  EXPECT_EQ(p[2].problem, "") << "no summary is no fault";
  EXPECT_FALSE(p[3].read);
  EXPECT_NE(p[3].problem.find("malformed"), std::string::npos) << p[3].problem;
  EXPECT_TRUE(p[4].read);

  // Only a-10 and e-14 add to the sums: device time is 5 + 7 = 12 and calls are 5 + 5 = 10. Had
  // b-11 been counted, its 50 would have made the device time 62.
  const kxprof::RunTotals t = kxprof::run_totals(p);
  EXPECT_EQ(t.processes, 5u);
  EXPECT_EQ(t.summarised, 2u);
  EXPECT_DOUBLE_EQ(t.device_us, 12);
  EXPECT_EQ(t.calls, 10u);
  EXPECT_EQ(t.failed_calls, 2u);
  EXPECT_EQ(t.commands_timed, 4u);
  EXPECT_EQ(t.commands_untimed, 2u);
  EXPECT_EQ(t.tracking_objects, 0u) << "objects_alive null: not tracked";
  // Dropped counters are added up by name: 2 from each of the two summaries.
  EXPECT_EQ(t.dropped.at("call log lines"), 4u);

  std::vector<std::string> order;
  // The entries returned point at RunProcess objects, so `p` is kept in a variable that outlives
  // the loop.
  for (const kxprof::RunProcess* q : kxprof::busiest_first(p)) order.push_back(fs::path(q->folder.path).filename());
  // e-14 leads with a device time of 7 against 5. The unread ones follow in their given order, so
  // the 50 in b-11's refused summary does not lift it.
  EXPECT_EQ(order, (std::vector<std::string>{"e-14", "a-10", "b-11", "c-12", "d-13"}));
}

TEST(LauncherRunProcesses, TheLaunchersChildEndedAsItSawAndOthersAsTheirSummariesSay) {
  Scratch s;
  // `child` is the process id the launcher started and `end` is how it saw that process end;
  // `ended` is the text expected from both and the summary.
  struct Case {
    const char* folder;
    std::string summary;
    pid_t child;
    kxprof::ProgramEnd end;
    const char* ended;
  };
  // 139 is 128 + 11, the shell's way of giving death by SIGSEGV as an exit status.
  const kxprof::ProgramEnd exit5{5, 0, true}, segv{139, SIGSEGV, true};
  // p-100 is the child, so the exit status seen wins over its summary's "release"; p-101 is not,
  // so its summary decides. Without a summary the id has to come from the folder's name: p-200 and
  // p-201-2 match 200 and 201, but p-2020 is not 202 and p-203-x has a suffix that is not a
  // number.
  const Case cases[] = {
      {"p-100", summary_text("tok", 100, "release", 1, 1), 100, exit5, "exit status 5"},
      {"p-101", summary_text("tok", 101, "release", 1, 1), 100, exit5, "ended as usual"},
      {"p-102", summary_text("tok", 102, "signal SIGHUP", 1, 1), 100, exit5, "ended by SIGHUP"},
      {"p-103", summary_text("tok", 103, "running", 1, 1), 100, exit5,
       "unknown: its last reports were a periodic rewrite"},
      {"p-200", "", 200, segv, "ended by SIGSEGV"},
      {"p-201-2", "", 201, segv, "ended by SIGSEGV"},
      {"p-2020", "", 202, segv, "unknown: no summary (it ended before its reports: a crash or a kill)"},
      {"p-203-x", "", 203, segv, "unknown: no summary (it ended before its reports: a crash or a kill)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::vector<kxprof::RunProcess> p = kxprof::read_run_processes({s.folder(c.folder, c.summary)}, "tok");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(kxprof::how_it_ended(p[0], c.child, c.end), c.ended);
  }
}

}  // namespace
