// The run's processes as their summary.json files tell them: each report
// folder of the run (run_folders.h) with its summary, or why it has none,
// and the totals over all of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "process_summary.h"
#include "program_run.h"
#include "run_folders.h"

namespace kxprof {

struct RunProcess {
  RunFolder folder;
  bool read = false;  // `summary` holds its summary.json
  ProcessSummary summary;
  std::string problem;  // why not: "" where the folder has no summary.json (it ended before its reports)
};

// Reads each folder's summary.json; a summary that names another run's
// token than `token` is not taken (the folder's run_token.txt made it the
// run's, so another process wrote over it).
std::vector<RunProcess> read_run_processes(const std::vector<RunFolder>& folders, const std::string& token);

// How the process ended: the launcher's own child (`child`, which ended
// as `end` says) by what the launcher saw; any other by its summary.
std::string how_it_ended(const RunProcess& process, pid_t child, const ProgramEnd& end);

// "exit status 3", "ended by SIGSEGV".
std::string end_text(const ProgramEnd& end);

struct RunTotals {
  std::size_t processes = 0, summarised = 0;  // folders, and those with a summary read
  double run_us = 0, longest_run_us = 0, api_us = 0, device_us = 0;
  std::uint64_t calls = 0, failed_calls = 0, commands_timed = 0, commands_untimed = 0, builds = 0, failed_builds = 0;
  std::uint64_t objects_alive = 0;
  std::size_t tracking_objects = 0;              // summaries that tracked them
  std::map<std::string, std::uint64_t> dropped;  // every counter named, added up
};
RunTotals run_totals(const std::vector<RunProcess>& processes);

// The processes read, busiest first: by device time, then host API time,
// then folder; those without a summary after them, by folder.
std::vector<const RunProcess*> busiest_first(const std::vector<RunProcess>& processes);

}  // namespace kxprof
