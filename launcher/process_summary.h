// One process's summary.json, as the profiler writes it into its report
// folder (see docs/profiler.md): the run's totals, what limits dropped, the
// files written and the rows of every table, times in microseconds. Report
// folders may be shared with other runs and other users' programs, so what
// is at the name is read only as a regular file of sane size, and every
// field is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kxprof {

struct Timing {
  std::uint64_t count = 0, timed = 0, untimed = 0;
  double total_us = 0, min_us = 0, max_us = 0, wait_us = 0;
};
struct NamedTiming {  // functions, kernels, command types
  std::string name;
  Timing timing;
  std::uint64_t failed = 0;
};
struct ShapeTiming {
  std::string kernel, global, local, offset;
  Timing timing;
};
struct TransferTiming {
  std::string command, range;
  std::uint64_t bytes = 0;
  Timing timing;
};
struct QueueUse {
  std::string name;
  std::uint64_t commands = 0, untimed = 0;
  double busy_us = 0, span_us = 0;
};

struct ProcessSummary {
  std::string folder;  // the folder it was read from
  std::string run_token, ended;
  long long pid = 0;
  std::vector<std::string> command_line, files;
  double run_us = 0, api_us = 0, device_us = 0;
  std::uint64_t calls = 0, failed_calls = 0, commands = 0, commands_timed = 0, commands_untimed = 0, builds = 0,
                failed_builds = 0;
  std::optional<std::uint64_t> objects_alive;  // none where leaks are not tracked
  std::vector<std::pair<std::string, std::uint64_t>> dropped;
  std::vector<NamedTiming> functions, kernels, commands_by_type;
  std::vector<ShapeTiming> shapes;
  std::vector<TransferTiming> transfers;
  std::vector<QueueUse> queues;
};

// The largest summary.json read.
inline constexpr std::size_t kSummaryFileMax = 64u << 20;

// Reads <folder>/summary.json: only a regular file (opened O_NONBLOCK|
// O_NOFOLLOW, checked with fstat) of at most 64 MiB; false with `error` a
// line saying why (missing, not a regular file, too large, malformed:
// which field) otherwise. Negative or non-integer counts are malformed.
bool read_process_summary(const std::string& folder, ProcessSummary* out, std::string* error);

}  // namespace kxprof
