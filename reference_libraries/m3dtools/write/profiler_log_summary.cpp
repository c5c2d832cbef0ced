/*
 * Puts a run's gathered figures into at most four log lines: totals, what was counted and not
 * kept, top kernels and top functions. log_summary builds them one after another in a single stack
 * buffer, so a line must be logged before the next is begun. The small helpers append pieces at a
 * moving pointer bounded by the buffer's end. The two top lists are left out when their tables are
 * empty.
 */
#include "profiler_log_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "profiler_call_log.h"
#include "profiler_log.h"
#include "profiler_settings.h"
#include "profiler_state.h"

namespace m3dtools {

namespace {

// With entries of at most 159 characters, five of them and a 28-character heading come to 823,
// which fits the 1024-byte line.
constexpr std::size_t kTop = 5;

// "name 12 x 3.456 ms" entries, ", " between them, into [*p, end).
void append_entry(char** p, char* end, bool first, const char* name, unsigned long long count, double ms) {
  char entry[160];
  std::snprintf(entry, sizeof entry, "%s%s %llu x %.3f ms", first ? "" : ", ", name, count, ms);
  append(p, end, entry);
}

// ", 12 what" when the count is not zero.
void append_count(char** p, char* end, bool* any, std::uint64_t count, const char* what) {
  // A zero count leaves *any alone, so the next count that is written still goes without a comma.
  if (!count) return;
  char entry[160];
  std::snprintf(entry, sizeof entry, "%s%llu %s", *any ? ", " : "", (unsigned long long)count, what);
  append(p, end, entry);
  *any = true;
}

// The text goes through "%s" because it can hold kernel names, in which a % must not be read as a
// format.
void info(const char* text) { log_line(kLogInfo, __LINE__, "mclToolsRelease", "%s", text); }

}  // namespace

void log_summary(const ReportData& data) {
  char line[1024];
  // Nanoseconds become microseconds, then milliseconds: 21964000 ns is 21964 µs, shown as 21.964
  // ms.
  const double device_ms = us_of_ns(double(data.device_ns)) / 1000.0;
  const std::uint64_t commands = data.commands_timed;
  std::snprintf(line, sizeof line,
                "profile: %.3f ms run; %llu calls of %zu functions, %.3f ms in the API; %llu device commands timed, "
                "%.3f ms on the device; %llu without device times",
                double(data.run_ns) / 1e6, (unsigned long long)data.all_calls, data.functions.size(),
                data.all_total_us / 1000.0, (unsigned long long)commands, device_ms,
                (unsigned long long)data.commands_untimed);
  if (g_settings.leaks) {
    // The end is found with strlen, not from snprintf's result, which is the length wanted and
    // could point past the buffer after a cut.
    char* p = line + std::strlen(line);
    char leaks[64];
    std::snprintf(leaks, sizeof leaks, "; %llu objects not released", (unsigned long long)data.leaked);
    append(&p, line + sizeof line, leaks);
  }
  info(line);
  // What limits left out, right after the totals: a reader of the figures
  // below must know whether they are whole.
  char* p = line;
  bool any = false;
  append(&p, line + sizeof line, "counted, not kept: ");
  append_count(&p, line + sizeof line, &any, data.host_calls_not_kept, "host calls off the timeline");
  append_count(&p, line + sizeof line, &any, data.trace_dropped, "trace events past its size limit");
  append_count(&p, line + sizeof line, &any, data.commands_untimed, "commands without device times");
  append_count(&p, line + sizeof line, &any, data.untracked, "objects not tracked");
  append_count(&p, line + sizeof line, &any, call_log_lines_dropped(), "call log lines");
  if (!any) append(&p, line + sizeof line, "nothing");
  info(line);

  if (!data.kernels.empty()) {
    // The data is const, so pointers are sorted instead of rows; the stable sort leaves kernels of
    // equal time in their gathered order.
    std::vector<const DeviceRow*> kernels;
    for (const DeviceRow& row : data.kernels) kernels.push_back(&row);
    std::stable_sort(kernels.begin(), kernels.end(),
                     [](const DeviceRow* a, const DeviceRow* b) { return a->run.total > b->run.total; });
    char* p = line;
    append(&p, line + sizeof line, "top kernels by device time: ");
    for (std::size_t i = 0; i < kernels.size() && i < kTop; ++i)
      append_entry(&p, line + sizeof line, i == 0, kernels[i]->name.c_str(), (unsigned long long)kernels[i]->count(),
                   us_of_ns(double(kernels[i]->run.total)) / 1000.0);
    info(line);
  }
  if (!data.functions.empty()) {  // already longest first
    char* p = line;
    append(&p, line + sizeof line, "top functions by host time: ");
    for (std::size_t i = 0; i < data.functions.size() && i < kTop; ++i) {
      const FunctionRow& row = data.functions[i];
      append_entry(&p, line + sizeof line, i == 0, kFunctionNames[row.slot].data(), (unsigned long long)row.calls,
                   row.total_us / 1000.0);
    }
    info(line);
  }
}

}  // namespace m3dtools
