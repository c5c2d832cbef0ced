// The launcher's reader of summary.json on what a shared report folder may
// hold at that name: the profiler's file, and files, FIFOs, links, folders
// and JSON that are not it. Each read runs in a child under a deadline, so
// that a read that blocks (a FIFO without a writer) fails its case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "kx_test_support.h"
#include "process_summary.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A summary as the profiler writes it, with a hostile command line.
json valid_summary() {
  return json::parse(R"J({
    "format": 1, "run_token": "tok", "pid": 4242,
    "command_line": ["./app", "<b>\"x\"</b>\n", "\u001b[31m"], "ended": "signal SIGTERM",
    "run_us": 1000.5, "api_us": 10.25, "device_us": 5,
    "calls": 200, "failed_calls": 3, "commands": 10, "commands_timed": 9, "commands_untimed": 1,
    "builds": 2, "failed_builds": 1, "objects_alive": 4,
    "dropped": {"host calls off the timeline (past timeline_events)": 7, "trace events past its size limit": 0},
    "files": ["host_timing.txt", "report.html"],
    "functions": [{"name": "clFinish", "count": 200, "failed": 3, "total_us": 1.5, "min_us": 0.001, "max_us": 0.5}],
    "kernels": [{"name": "saxpy", "count": 10, "timed": 9, "untimed": 1, "total_us": 5.0, "min_us": 0.1,
                 "max_us": 1.0, "wait_us": 2.0}],
    "commands_by_type": [{"name": "NDRangeKernel", "count": 10, "timed": 9, "untimed": 1, "total_us": 5.0,
                          "min_us": 0.1, "max_us": 1.0, "wait_us": 2.0}],
    "shapes": [{"kernel": "saxpy", "global": "1024", "local": "auto", "offset": "none", "count": 10, "timed": 9,
                "untimed": 1, "total_us": 5.0}],
    "transfers": [{"command": "ReadBuffer", "range": "16 KiB - 64 KiB", "count": 3, "timed": 3, "untimed": 0,
                   "bytes": 4096, "total_us": 1.0}],
    "queues": [{"name": "queue 3 (device)", "commands": 10, "untimed": 0, "busy_us": 4.0, "span_us": 6.0}]
  })J");
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and a reader
// that runs next sees the whole text.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The valid summary changed by `change`, written into the folder.
std::function<void(const fs::path&)> changed(std::function<void(json&)> change) {
  // `change` is captured by value because the returned function runs later, when its case comes
  // up, after the argument it was built from is gone. Each run starts from a fresh valid summary,
  // so no case sees another's change.
  return [change](const fs::path& folder) {
    json s = valid_summary();
    change(s);
    write_text(folder / "summary.json", s.dump());
  };
}

// Reads `folder`'s summary in a child under a deadline: "ok" or the error.
std::string read_in_child(const fs::path& folder) {
  // The result lies beside the folder, not in it, so the reader finds only what the case put
  // there: for scratch/3 it is scratch/3.result. A file carries the answer because the child's
  // strings do not reach the parent.
  const fs::path result = folder.parent_path() / (folder.filename().string() + ".result");
  const std::string ended = kx_test::how_child_ends(
      [&] {
        kxprof::ProcessSummary summary;
        std::string error;
        const bool ok = kxprof::read_process_summary(folder.string(), &summary, &error);
        // Success counts as plain "ok" only when no error text was left and the summary names its
        // folder. A wrong folder also gives "ok, with an error set". A failure without a message
        // gets words of its own, so that it matches no expected error.
        write_text(result, ok ? (error.empty() && summary.folder == folder.string() ? "ok" : "ok, with an error set")
                           : error.empty() ? "failed, no error said"
                                           : error);
      },
      10, "the reader");
  // A child that hung or crashed has left no answer to rely on, so how it ended is returned in
  // place of one and shows up in the failed expectation.
  if (ended != "exit 0") return ended;
  return kx_test::read_text(result);
}

// `make` is handed an empty folder and puts there whatever the case is about, which may be
// nothing.
struct Case {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* said;  // a part of the error, or "ok"
};

TEST(LauncherProcessSummary, WhatIsNotTheProfilersFileIsRefusedWithWhy) {
  // The process id keeps test processes running side by side out of each other's folders.
  // Leftovers of an earlier process with the same id are removed first, since create_symlink and
  // mkfifo fail on a name that exists.
  const fs::path scratch = fs::path(::testing::TempDir()) / ("kx-process-summary-" + std::to_string(getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // The link's target is a valid summary outside the case's folder, so that case can be refused
  // only for being a link, not for what it leads to.
  const fs::path elsewhere = scratch / "elsewhere.json";
  write_text(elsewhere, valid_summary().dump());
  // The changed() cases each alter one thing in a summary that is otherwise accepted, so the error
  // can come only from that change. objects_alive appears twice: null is accepted as "not
  // tracked", while the text "4" is refused.
  const Case cases[] = {
      {"the profiler's own", changed([](json&) {}), "ok"},
      {"objects alive not tracked", changed([](json& s) { s["objects_alive"] = nullptr; }), "ok"},
      {"missing", [](const fs::path&) {}, "summary.json: missing"},
      {"a FIFO without a writer", [](const fs::path& f) { mkfifo((f / "summary.json").c_str(), 0644); }, "is a FIFO"},
      {"a link to a valid file", [&](const fs::path& f) { fs::create_symlink(elsewhere, f / "summary.json"); },
       "is a symbolic link"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / "summary.json"); }, "is a folder"},
      {"larger than 64 MiB",
       [](const fs::path& f) {
         // The size set below is (64 << 20) + 1 = 67108865 bytes, one more than the 67108864 the
         // error names, so the case sits right at the limit.
         int fd = open((f / "summary.json").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_EQ(ftruncate(fd, (64 << 20) + 1), 0);  // sparse: no 64 MiB written
         close(fd);
       },
       "larger than the 67108864 read"},
      {"not JSON", [](const fs::path& f) { write_text(f / "summary.json", "{\"format\": 1, \"pid\": "); },
       "malformed: not a JSON object"},
      {"an array", [](const fs::path& f) { write_text(f / "summary.json", "[1, 2]"); }, "malformed: not a JSON object"},
      {"another format", changed([](json& s) { s["format"] = 2; }), "malformed: format 2"},
      {"a missing total", changed([](json& s) { s.erase("device_us"); }), "malformed: no device_us"},
      {"a negative count", changed([](json& s) { s["calls"] = -3; }), "malformed: calls is not a count"},
      {"a fractional count", changed([](json& s) { s["failed_builds"] = 1.5; }), "failed_builds is not a count"},
      {"a count past 64 bits", changed([](json& s) { s["commands"] = 18446744073709551616.0; }),
       "commands is not a count"},
      {"a count as text", changed([](json& s) { s["objects_alive"] = "4"; }), "objects_alive is not a count"},
      {"a negative time", changed([](json& s) { s["run_us"] = -1.0; }), "run_us is not a time"},
      {"a negative dropped counter", changed([](json& s) { s["dropped"]["trace events past its size limit"] = -1; }),
       "dropped.trace events past its size limit is not a count"},
      {"a row's negative count", changed([](json& s) { s["kernels"][0]["count"] = -10; }),
       "kernels[0].count is not a count"},
      {"a row's missing field", changed([](json& s) { s["queues"][0].erase("span_us"); }), "no queues[0].span_us"},
      {"a row that is not an object", changed([](json& s) { s["shapes"].push_back(3); }), "shapes[1] is not an object"},
      {"an argument that is not text", changed([](json& s) { s["command_line"].push_back(7); }),
       "command_line is an array holding what is not a string"},
      {"a token that is not text", changed([](json& s) { s["run_token"] = json::array(); }),
       "run_token is not a string"},
      {"a field nested a million deep, besides the rest",
       [](const fs::path& f) {
         // substr(1) drops the valid summary's opening brace, so "deep" becomes the first member
         // of the same object: {"deep": [[...]], ...the rest}. Code that recursed once per level
         // could run out of stack here; in the child that would show as an ending other than exit
         // 0.
         write_text(f / "summary.json", "{\"deep\": " + std::string(1000000, '[') + std::string(1000000, ']') + ", " +
                                            valid_summary().dump().substr(1));
       },
       "ok"},
  };
  // The case's position names its folder, so the folders stay distinct whatever the case names
  // hold.
  int at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch / std::to_string(at++);
    fs::create_directory(folder);
    c.make(folder);
    const std::string said = read_in_child(folder);
    // "ok" is compared whole, since a search for it would also accept "ok, with an error set".
    // Errors are searched for a part, which leaves the rest of their wording free.
    if (std::string(c.said) == "ok") EXPECT_EQ(said, "ok");
    else EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  // After a failure the folders and result files stay, so that the input that caused it can be
  // looked at.
  if (!::testing::Test::HasFailure()) fs::remove_all(scratch);
}

TEST(LauncherProcessSummary, EveryFieldIsReadAsWritten) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("kx-process-summary-fields-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_text(folder / "summary.json", valid_summary().dump());
  kxprof::ProcessSummary s;
  std::string error;
  // Everything below looks into `s`, so a failed read ends the test here and prints the reader's
  // error.
  ASSERT_TRUE(kxprof::read_process_summary(folder.string(), &s, &error)) << error;
  EXPECT_EQ(s.folder, folder.string());
  EXPECT_EQ(s.run_token, "tok");
  EXPECT_EQ(s.ended, "signal SIGTERM");
  EXPECT_EQ(s.pid, 4242);
  // The markup, the newline and the escape byte come back as they were: the reader decodes JSON's
  // escapes and leaves the text otherwise unchanged.
  EXPECT_EQ(s.command_line, (std::vector<std::string>{"./app", "<b>\"x\"</b>\n", "\x1b[31m"}));
  EXPECT_EQ(s.files, (std::vector<std::string>{"host_timing.txt", "report.html"}));
  EXPECT_DOUBLE_EQ(s.run_us, 1000.5);
  EXPECT_DOUBLE_EQ(s.api_us, 10.25);
  EXPECT_DOUBLE_EQ(s.device_us, 5);
  // The parentheses around each vector keep the commas inside its braces from being taken as
  // separators of the macro's arguments.
  EXPECT_EQ((std::vector<std::uint64_t>{s.calls, s.failed_calls, s.commands, s.commands_timed, s.commands_untimed,
                                        s.builds, s.failed_builds}),
            (std::vector<std::uint64_t>{200, 3, 10, 9, 1, 2, 1}));
  // The field is optional: a number gives a value, which keeps a tracked 0 apart from null.
  EXPECT_EQ(s.objects_alive, std::optional<std::uint64_t>(4));
  // A counter of 0 is kept as an entry too, so there are two. The json type writes its keys
  // sorted, which puts "host calls..." before "trace events...".
  ASSERT_EQ(s.dropped.size(), 2u);
  EXPECT_EQ(s.dropped[0],
            (std::pair<std::string, std::uint64_t>{"host calls off the timeline (past timeline_events)", 7}));
  // The size is asserted before the first row is used, because indexing an empty vector is
  // undefined. The other tables below follow the same pattern.
  ASSERT_EQ(s.functions.size(), 1u);
  EXPECT_EQ(s.functions[0].name, "clFinish");
  EXPECT_EQ(s.functions[0].failed, 3u);
  // The JSON row is flat, but the reader splits it: name and failed stay on the row, while count
  // and the times go into its `timing`.
  EXPECT_EQ(s.functions[0].timing.count, 200u);
  EXPECT_DOUBLE_EQ(s.functions[0].timing.max_us, 0.5);
  ASSERT_EQ(s.kernels.size(), 1u);
  EXPECT_EQ(s.kernels[0].timing.timed, 9u);
  EXPECT_DOUBLE_EQ(s.kernels[0].timing.wait_us, 2.0);
  ASSERT_EQ(s.commands_by_type.size(), 1u);
  EXPECT_EQ(s.commands_by_type[0].name, "NDRangeKernel");
  ASSERT_EQ(s.shapes.size(), 1u);
  EXPECT_EQ(s.shapes[0].offset, "none");
  EXPECT_EQ(s.shapes[0].timing.untimed, 1u);
  ASSERT_EQ(s.transfers.size(), 1u);
  EXPECT_EQ(s.transfers[0].range, "16 KiB - 64 KiB");
  EXPECT_EQ(s.transfers[0].bytes, 4096u);
  ASSERT_EQ(s.queues.size(), 1u);
  EXPECT_DOUBLE_EQ(s.queues[0].span_us, 6.0);
  fs::remove_all(folder);
}

}  // namespace
