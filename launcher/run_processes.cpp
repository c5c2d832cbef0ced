/*
 * Turns the run's folders into one RunProcess each, in the order given, then answers questions
 * about that list. read_run_processes settles the `read` flag, and the other functions branch on
 * it: an unread process adds nothing to the totals but its folder, sorts after the read ones, and
 * has its end told from the folder's name or not at all. The launcher's own view of its child goes
 * before what a summary says.
 */
#include "run_processes.h"

#include <algorithm>
#include <cstdio>

#include "signal_names.h"

namespace kxprof {

std::vector<RunProcess> read_run_processes(const std::vector<RunFolder>& folders, const std::string& token) {
  std::vector<RunProcess> processes;
  for (const RunFolder& folder : folders) {
    RunProcess process;
    process.folder = folder;
    std::string error;
    if (!read_process_summary(folder.path, &process.summary, &error)) {
      // A folder without one is a process that ended before its first
      // reports (a crash, a kill); anything else is said.
      const std::string missing = ": missing";
      // The reader's error text is matched by its ending, so this depends on the wording ":
      // missing". The strict size test asks for some text before it.
      const bool none =
          error.size() > missing.size() && error.compare(error.size() - missing.size(), missing.size(), missing) == 0;
      process.problem = none ? "" : error;
    } else if (process.summary.run_token != token) {
      process.problem = folder.path + "/summary.json is another run's (its run token is not this run's): not read";
    } else {
      process.read = true;
    }
    // The reader may have filled part of the summary before failing, or filled it from another
    // run. It is emptied so that no such figure is shown, and the folder is set afterwards because
    // this would wipe it.
    if (!process.read) process.summary = ProcessSummary{};
    process.summary.folder = folder.path;
    processes.push_back(std::move(process));
  }
  return processes;
}

namespace {

// Whether the folder's name, "<process>-<pid>" or "<process>-<pid>-<n>",
// names `pid`: a folder without a summary is known by its name alone.
bool named_for(const std::string& path, pid_t pid) {
  const std::string name = path.substr(path.rfind('/') + 1);
  char tag_text[24];
  std::snprintf(tag_text, sizeof tag_text, "-%d", int(pid));
  const std::string tag = tag_text;
  // For pid 12, "app-12" and "app-12-3" match, while "app-123" does not, as a digit follows the
  // tag. A tag at the very start is refused: a process name must stand before it.
  const std::size_t at = name.rfind(tag);
  if (at == std::string::npos || at == 0) return false;
  const std::size_t after = at + tag.size();
  if (after == name.size()) return true;
  return name[after] == '-' && after + 1 < name.size() &&
         name.find_first_not_of("0123456789", after + 1) == std::string::npos;
}

}  // namespace

std::string end_text(const ProgramEnd& end) {
  if (end.signal) return "ended by SIG" + signal_name(end.signal);
  return "exit status " + std::to_string(end.status);
}

std::string how_it_ended(const RunProcess& process, pid_t child, const ProgramEnd& end) {
  // A `child` of 0 was never started and matches nothing. The pid in a summary that was read
  // decides over the folder's name.
  const bool ours = child > 0 && (process.read ? process.summary.pid == child : named_for(process.folder.path, child));
  if (ours && end.ran) return end_text(end);
  if (!process.read) return "unknown: no summary (it ended before its reports: a crash or a kill)";
  const std::string& ended = process.summary.ended;
  if (ended == "release") return "ended as usual";
  // Drops the 7 characters of "signal ", so "signal X" reads "ended by X".
  if (ended.rfind("signal ", 0) == 0) return "ended by " + ended.substr(7);
  if (ended == "running") return "unknown: its last reports were a periodic rewrite";
  return "unknown: \"" + ended + "\"";
}

RunTotals run_totals(const std::vector<RunProcess>& processes) {
  RunTotals t;
  t.processes = processes.size();
  for (const RunProcess& p : processes) {
    if (!p.read) continue;
    const ProcessSummary& s = p.summary;
    ++t.summarised;
    t.run_us += s.run_us, t.longest_run_us = std::max(t.longest_run_us, s.run_us);
    t.api_us += s.api_us, t.device_us += s.device_us;
    t.calls += s.calls, t.failed_calls += s.failed_calls;
    t.commands_timed += s.commands_timed, t.commands_untimed += s.commands_untimed;
    t.builds += s.builds, t.failed_builds += s.failed_builds;
    // A summary without this figure is not one with zero objects, so tracking_objects counts those
    // that had it.
    if (s.objects_alive) t.objects_alive += *s.objects_alive, ++t.tracking_objects;
    for (const auto& [what, count] : s.dropped) t.dropped[what] += count;
  }
  return t;
}

// The result points into `processes`, which must outlive it and not be resized meanwhile. Unread
// entries skip both time tests and fall through to the path.
std::vector<const RunProcess*> busiest_first(const std::vector<RunProcess>& processes) {
  std::vector<const RunProcess*> order;
  for (const RunProcess& p : processes) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const RunProcess* a, const RunProcess* b) {
    if (a->read != b->read) return a->read;
    if (a->read && a->summary.device_us != b->summary.device_us) return a->summary.device_us > b->summary.device_us;
    if (a->read && a->summary.api_us != b->summary.api_us) return a->summary.api_us > b->summary.api_us;
    return a->folder.path < b->folder.path;
  });
  return order;
}

}  // namespace kxprof
