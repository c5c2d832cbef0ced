// The trace a profiled run streamed, read by the independent checker
// (tests/profiler/check_trace.py: protobuf's own decoder for trace.pftrace,
// Python's JSON for timeline.json), and what the log's summary says was
// counted and not kept. For tests that link kx_trace_check.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kx_test_support.h"

namespace kx_test {

// What the checker made of a trace: how it ended ("exit 0" when every rule
// held), what it printed (the rule broken, else the counts as JSON).
struct CheckedTrace {
  std::string ended;
  std::string out;
  nlohmann::json counts;  // null unless it passed
  bool passed() const { return ended == "exit 0" && counts.is_object(); }

  // The checker's tracks by name, each with its slices, instants and lanes
  // (tracks of one name, such as two threads with one name and id, are one).
  const nlohmann::json& tracks() const { return counts["tracks"]; }
  // Sum of `field` ("slices", "instants", "lanes") over the tracks whose name
  // starts with `prefix` ("" for all).
  long long sum(const std::string& field, const std::string& prefix = "") const {
    long long total = 0;
    if (!passed()) return -1;
    for (const auto& [name, track] : tracks().items())
      if (name.rfind(prefix, 0) == 0 && track.contains(field)) total += track[field].get<long long>();
    return total;
  }
  // The events (slices and instants) on the tracks whose name starts with `prefix`.
  long long events(const std::string& prefix = "") const { return sum("slices", prefix) + sum("instants", prefix); }
  // A count of the flows: "started", "ended", "unpaired" (ids that only
  // start or only end, in any order), ...
  long long flows(const std::string& field) const { return passed() ? counts["flows"][field].get<long long>() : -1; }
};

// Runs the checker on `files` (oldest first); `json_form` for timeline.json,
// `with_args` to have the counts include each event's arguments.
inline CheckedTrace check_trace(const std::vector<std::filesystem::path>& files, bool json_form = false,
                                bool allow_open_flows = false, bool with_args = false) {
  std::vector<std::string> args = {KX_PYTHON, KX_TRACE_CHECKER};
  if (json_form) args.push_back("--json");
  if (allow_open_flows) args.push_back("--allow-open-flows");
  if (with_args) args.push_back("--args");
  for (const auto& file : files) args.push_back(file.string());
  CheckedTrace result;
  int out[2];
  if (pipe(out) != 0) return {"no pipe", "", nullptr};
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]), close(out[1]);
    setenv("PYTHONPATH", KX_TRACE_PROTO_DIR, 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::_Exit(127);
  }
  close(out[1]);
  char chunk[4096];
  // A deadline on the reading too: a checker that hangs is killed below.
  for (pollfd p{out[0], POLLIN, 0}; poll(&p, 1, 120000) > 0;) {
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    result.out.append(chunk, std::size_t(n));
  }
  close(out[0]);
  result.ended = how_child_ended(child, 120);
  if (result.ended == "exit 0") {
    result.counts = nlohmann::json::parse(result.out, nullptr, false);
    if (result.counts.is_discarded()) result.counts = nullptr;
  }
  return result;
}
inline CheckedTrace check_trace(const std::filesystem::path& file, bool json_form = false) {
  return check_trace(std::vector<std::filesystem::path>{file}, json_form);
}

// The number the log's "counted, not kept: ..." line gives before `what`
// ("host calls off the timeline", "commands without device times", ...):
// 0 when that line does not name it, -1 when there is no such line.
inline long long counted_not_kept(const std::string& log, const std::string& what) {
  const std::string marker = "counted, not kept: ";
  std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return -1;
  std::string line = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
  std::size_t named = line.find(" " + what);
  if (named == std::string::npos) return 0;
  std::size_t start = line.rfind(' ', named - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return std::atoll(line.c_str() + start);
}

}  // namespace kx_test
