// The text reports: aligned tables, each written to a file of the output
// folder and, line by line, to the log.
#include "profiler_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "profiler_log.h"
#include "profiler_objects.h"
#include "profiler_state.h"

namespace m3dtools {

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and O_TRUNC
// empties a file left from before. The caller owns the returned stream and has to fclose it, as
// Report does in its destructor.
std::FILE* open_output(const char* folder, const char* name) {
  std::string path = std::string(folder) + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  std::FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  // Reached when either open or fdopen failed. The message is built before close, which could
  // overwrite errno; the descriptor is closed by hand because no stream took it over.
  if (!file) {
    M3D_LOG(kLogError, "cannot write %s: %s", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
  }
  return file;
}

namespace {

// A report: its lines go to the file and to the log.
class Report {
 public:
  // When the file cannot be opened file_ is null, and the lines still go to the log.
  Report(const char* folder, const char* name) : file_(open_output(folder, name)) {}
  ~Report() {
    if (file_) std::fclose(file_);
  }
  void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // A line longer than 511 characters is cut here, in the file and the log alike.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (file_) std::fprintf(file_, "%s\n", text);
    log_line(kLogInfo, __LINE__, "mclToolsRelease", "%s", text);
  }

 private:
  std::FILE* file_;
};

double us(std::uint64_t ticks) { return double(g_clock.span_ns(ticks)) / 1000.0; }

// min starts at the largest value so that the first add sets it. With a count of 0 it means
// nothing, but the maps below gain a Summary just before an add.
struct Summary {
  std::uint64_t count = 0, total = 0, min = ~0ull, max = 0;
  void add(std::uint64_t value) {
    ++count, total += value;
    min = std::min(min, value), max = std::max(max, value);
  }
};

}  // namespace

// Sums each function's counters over the thread records, still in ticks; the conversion to
// microseconds waits until the lines are written.
void write_host_report(const char* folder) {
  struct Row {
    int slot;
    std::uint64_t calls = 0, total = 0, min = ~0ull, max = 0;
  };
  std::vector<Row> rows;
  std::uint64_t all_total = 0, all_calls = 0;
  for (int s = 0; s < kSlots; ++s) {
    Row row{s};
    for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
      const HostStat& h = r->host[s];
      std::uint64_t calls = h.calls.load(std::memory_order_relaxed);
      // A record without calls is passed over, so whatever its min holds before a first call
      // cannot reach the row.
      if (!calls) continue;
      row.calls += calls;
      row.total += h.total.load(std::memory_order_relaxed);
      row.min = std::min(row.min, h.min.load(std::memory_order_relaxed));
      row.max = std::max(row.max, h.max.load(std::memory_order_relaxed));
    }
    // Functions nobody called get no row, which also keeps the mean below from dividing by zero.
    if (!row.calls) continue;
    all_total += row.total, all_calls += row.calls;
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.total > b.total; });
  Report report(folder, "host_timing.txt");
  report.line("Host timing: %llu calls of %zu functions, %.3f ms in the API (times in microseconds)",
              (unsigned long long)all_calls, rows.size(), us(all_total) / 1000.0);
  report.line("%-42s %10s %14s %10s %10s %12s %7s", "Function", "Calls", "Total", "Mean", "Min", "Max", "Share");
  for (const Row& row : rows)
    report.line("%-42s %10llu %14.3f %10.3f %10.3f %12.3f %6.1f%%", kFunctionNames[row.slot].data(),
                (unsigned long long)row.calls, us(row.total), us(row.total) / double(row.calls), us(row.min),
                us(row.max), all_total ? 100.0 * double(row.total) / double(all_total) : 0.0);
}

// Each completed command is counted under its command type and, when its name is known, under its
// kernel as well, so the two tables overlap and their totals must not be added together.
void write_device_report(const char* folder) {
  // Execution (start to end) and wait (queued to start), device nanoseconds.
  std::map<std::string, std::pair<Summary, Summary>> by_kernel, by_command;
  std::uint64_t untimed = 0;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    untimed += r->commands_untimed.load(std::memory_order_relaxed);
    // The record's completed list is read with its harvest mutex held, and the mutex is released
    // before the next record's is taken.
    pthread_mutex_lock(&r->harvest_mutex);
    for (std::size_t i = 0; i < r->completed_count; ++i) {
      const DeviceRecord& d = r->completed[i];
      // The times are unsigned: an end before its start would wrap to a huge number, so it counts
      // as 0. Start 500 and end 480 give 0 rather than 2^64 - 20.
      std::uint64_t run = d.end > d.start ? d.end - d.start : 0;
      std::uint64_t wait = d.start > d.queued ? d.start - d.queued : 0;
      // Drops the nine characters of the prefix, so clEnqueueNDRangeKernel is listed as
      // NDRangeKernel.
      std::string command(kFunctionNames[d.slot].substr(std::strlen("clEnqueue")));
      auto& c = by_command[command];
      c.first.add(run), c.second.add(wait);
      if (const char* name = interned_name(d.name)) {
        auto& k = by_kernel[name];
        k.first.add(run), k.second.add(wait);
      }
    }
    pthread_mutex_unlock(&r->harvest_mutex);
  }
  Report report(folder, "device_timing.txt");
  auto table = [&](const char* title, const char* heading, const std::map<std::string, std::pair<Summary, Summary>>& rows) {
    report.line("%s (execution: start to end; wait: queued to start; microseconds)", title);
    report.line("%-32s %8s %12s %10s %10s %10s %12s %10s %10s %10s", heading, "Count", "Exec total", "Exec mean",
                "Exec min", "Exec max", "Wait total", "Wait mean", "Wait min", "Wait max");
    for (const auto& [name, s] : rows) {
      const Summary& run = s.first;
      const Summary& wait = s.second;
      report.line("%-32s %8llu %12.3f %10.3f %10.3f %10.3f %12.3f %10.3f %10.3f %10.3f", name.c_str(),
                  (unsigned long long)run.count, run.total / 1e3, run.total / 1e3 / double(run.count), run.min / 1e3,
                  run.max / 1e3, wait.total / 1e3, wait.total / 1e3 / double(wait.count), wait.min / 1e3,
                  wait.max / 1e3);
    }
  };
  table("Device timing by kernel", "Kernel", by_kernel);
  table("Device timing by command type", "Command", by_command);
  if (untimed) report.line("%llu commands without device times (not complete, failed, or past the limit)",
                           (unsigned long long)untimed);
}

void write_leak_report(const char* folder) {
  std::map<std::pair<std::string, std::string>, std::uint64_t> leaks;
  for_each_live_object([&](const ObjectEntry& e) {
    ++leaks[{type_name(e.type.load(std::memory_order_relaxed)), std::string(kFunctionNames[e.creator.load(std::memory_order_relaxed)])}];
  });
  Report report(folder, "leaks.txt");
  std::uint64_t total = 0;
  for (const auto& entry : leaks) total += entry.second;
  if (!total) {
    report.line("Leaks: none (every object made was released)");
  } else {
    report.line("Leaks: %llu objects made and not released", (unsigned long long)total);
    report.line("%-24s %-42s %8s", "Type", "Made by", "Count");
    for (const auto& [key, count] : leaks)
      report.line("%-24s %-42s %8llu", key.first.c_str(), key.second.c_str(), (unsigned long long)count);
  }
  // Printed even after the line that reports no leaks, since objects the full table had no room
  // for are not among those counted.
  if (std::uint64_t untracked = untracked_objects())
    report.line("%llu objects were not tracked (the table was full)", (unsigned long long)untracked);
}

}  // namespace m3dtools
