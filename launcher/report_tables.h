// The tables of the profiler's report files, read back: per kernel its
// device execution time, per API function its host time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kxprof {

struct Stat {
  unsigned long long count = 0;
  double total_us = 0;
  double mean_us() const { return count ? total_us / double(count) : 0; }
};

struct Reports {
  std::map<std::string, Stat> kernels;    // device_timing.txt, by kernel: execution
  std::map<std::string, Stat> functions;  // host_timing.txt
  int processes = 0;                      // folders read
};

// `folder` holds a report file (a regular file at a report's name).
bool holds_reports(const std::string& folder);

// The folders directly inside `folder` (not through links), sorted by name.
std::vector<std::string> subfolders(const std::string& folder);

// Those of them that hold a report.
std::vector<std::string> process_folders(const std::string& folder);

// Adds the tables of one process's folder. What cannot be read (a file
// refused, a malformed row) is left out with a line on standard error.
void read_process(const std::string& folder, Reports* reports);

// The rows of `rows` by total, largest first.
std::vector<std::pair<std::string, Stat>> by_total(const std::map<std::string, Stat>& rows);

}  // namespace kxprof
