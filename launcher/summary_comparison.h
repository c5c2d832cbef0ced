// Two runs side by side, from their processes' summary.json: per table
// (kernels, command types, dispatch shapes, transfers, API functions) a
// row per name of either run, sorted by how much its time changed, and the
// runs' totals. Each run is the sum of all its processes: a folder of many
// processes is taken as a whole, whatever their command lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process_summary.h"

namespace kxprof {

// One row's figures in one run.
struct SideFigures {
  std::uint64_t count = 0;  // every call or command
  std::uint64_t timed = 0;  // those with a time (commands may have none)
  double total_us = 0;      // of the timed ones
  std::uint64_t bytes = 0;  // transfers: bytes moved by the timed ones
  double mean_us() const { return timed ? total_us / double(timed) : 0; }
};

struct ComparedRow {
  std::string name;
  std::optional<SideFigures> before, after;  // absent: the run has no such row

  // After less before, a missing side taken as zero.
  double change_us() const;
  // The row's totals are not like for like: the counts (or, with the same
  // counts, the timed ones or the bytes) differ, so compare the means.
  bool counts_differ() const;
  // "new", "gone", "counts differ", "bytes differ" or "".
  std::string note() const;
};

struct ComparedTable {
  std::string title;              // "Kernels: device execution time"
  std::string heading;            // the name column's, "Kernel"
  std::vector<ComparedRow> rows;  // the largest change (either way) first
};

struct ComparedRun {
  std::string folder;  // as given
  std::vector<ProcessSummary> processes;
};

struct Comparison {
  ComparedRun before, after;
  // Time in API calls (count: calls), device time (count: commands), run
  // time (count: processes); in that order, not sorted.
  std::vector<ComparedRow> totals;
  // Counts the totals table has no time for: failed calls, builds, ...
  std::vector<ComparedRow> counts;
  std::vector<ComparedTable> tables;
};

// The process folders `folder` stands for: itself when it is a process's
// report folder (a summary.json or another report in it), else those
// directly inside it (never through a link), sorted. Empty when none.
std::vector<std::string> compared_process_folders(const std::string& folder);

// Reads both runs. False with `error`, a line naming the folder or file,
// when a run has no process folder or a summary.json cannot be read.
bool compare_runs(const std::string& before, const std::string& after, Comparison* out, std::string* error);

}  // namespace kxprof
