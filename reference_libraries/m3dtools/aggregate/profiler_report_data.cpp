/*
 * Turns the raw counts of a run into the sorted, named rows of one ReportData. Host times and
 * errors come straight from the thread records; device times come from the writer's aggregates,
 * copied first so that untimed commands tallied elsewhere can be added without changing them. Hash
 * maps have no useful order, so rows pass through ordered maps or a sort before they are stored.
 * Queue tracks and thread strips point at the bins inside the live aggregates, so a ReportData
 * must be used before those are cleared.
 */
#include "profiler_report_data.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "profiler_builds.h"
#include "profiler_thread_storage.h"
#include "profiler_objects.h"
#include "profiler_special_slots.h"

namespace m3dtools {

namespace {

// The most of a command line kept: enough for any real one, bounded for
// one that is not.
constexpr std::size_t kCommandLineMax = 64 * 1024;

// Takes a length in ticks, not a point in time. Callers sum ticks first and convert the sum, so
// rounding does not add up call by call.
double us(std::uint64_t ticks) { return double(g_clock.span_ns(ticks)) / 1000.0; }

// The arguments as /proc/self/cmdline holds them (NUL after each): what
// the summaries name the process by, since many processes of a run may
// share a program. Read once, at the report.
std::vector<std::string> command_line() {
  std::vector<std::string> arguments;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return arguments;
  std::string all;
  char buffer[4096];
  // The loop has no step expression, so an interrupted read is simply tried again. The size is
  // tested before each read, so the text can pass the limit by less than one buffer; the resize
  // below trims that.
  for (ssize_t n; all.size() < kCommandLineMax && (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buffer, std::size_t(n));
  }
  close(fd);
  if (all.size() > kCommandLineMax) all.resize(kCommandLineMax);
  // Splits at each NUL: "a", NUL, NUL, "b", NUL gives "a", an empty argument and "b". An argument
  // cut off by the limit has no NUL after it and runs to the end of the text.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

// Merges one function's counts over the thread records: calls and totals add, min and max combine.
// A function nobody called gets no row, so the starting min of ~0 never reaches the report.
void gather_host(ReportData& data) {
  std::uint64_t all_total = 0;
  for (int s = 0; s < kSlots; ++s) {
    std::uint64_t calls = 0, total = 0, min = ~0ull, max = 0;
    for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
      const HostStat& h = r->host[s];
      std::uint64_t n = h.calls.load(std::memory_order_relaxed);
      if (!n) continue;
      calls += n;
      total += h.total.load(std::memory_order_relaxed);
      min = std::min(min, h.min.load(std::memory_order_relaxed));
      max = std::max(max, h.max.load(std::memory_order_relaxed));
    }
    if (!calls) continue;
    data.all_calls += calls;
    all_total += total;
    data.functions.push_back(FunctionRow{s, calls, us(total), us(min), us(max)});
  }
  data.all_total_us = us(all_total);
  // Stable, so functions with equal totals stay in slot order.
  std::stable_sort(data.functions.begin(), data.functions.end(),
                   [](const FunctionRow& a, const FunctionRow& b) { return a.total_us > b.total_us; });
}

// A launch's sizes as "1024x16" (its dimensions only).
template <typename T>
std::string sizes_text(const T* sizes, int dims, const char* between = "x") {
  std::string text;
  // The separator goes before every size but the first: {1024, 16} with dims 2 gives "1024x16",
  // and dims 0 gives an empty text.
  for (int d = 0; d < dims; ++d) (text += d ? between : "") += std::to_string(sizes[d]);
  return text;
}

}  // namespace

// Range k starts at 4^k, which is 2^(2k), so sizes are handled as powers of two. The upper bound
// printed is the first size of the next range. The range must not be negative: the -1 that
// TransferRow uses for every size would become a negative shift.
std::string size_range_name(int range) {
  auto size = [](int power_of_two) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Ten powers of two make one unit: for range 7, size(14) is 2^4 of unit 1, "16 KiB", and
    // size(16) is "64 KiB".
    return std::to_string(1ull << (power_of_two % 10)) + " " + kUnits[power_of_two / 10];
  };
  std::string low = range ? size(2 * range) : "0 B";
  // Range 31 starts at 2^62, "4 EiB", and would end at 2^64, which no 64-bit byte count reaches.
  return range >= 31 ? low + " or more" : low + " - " + size(2 * range + 2);
}

namespace {

DeviceRow device_row(std::string name, const CommandTotals& t) {
  return DeviceRow{std::move(name), t.run, t.wait, t.untimed};
}

// The totals the device tables show: the writer's, with the commands that
// never reached it (a thread's ring full), by what the tables group them by.
struct DeviceTotals {
  // These maps use the standard allocator, so the report's copy takes nothing from the reserve
  // that keeps the writer's maps going.
  std::unordered_map<std::uint16_t, CommandTotals> kernels;
  CommandTotals commands[kSlots];
  std::unordered_map<ShapeKey, CommandTotals, ShapeHash> shapes;
  std::unordered_map<std::uint32_t, CommandTotals> transfers;
};

// Only the untimed counts grow here; run, wait and bytes stay those of the timed commands. One
// entry may count in several tables (command, kernel, shape, transfer) but is added to no_room
// once.
void add_untimed_tallies(DeviceTotals& into, std::uint64_t* no_room) {
  auto add = [&](const UntimedTally& tally) {
    // The acquire load of the entry count comes before any entry is read, so entries below it are
    // seen as they were when it was published.
    for (std::size_t i = 0, n = tally.used.load(std::memory_order_acquire); i < n; ++i) {
      const UntimedTally::Entry& e = tally.entries[i];
      const std::uint64_t count = e.count.load(std::memory_order_relaxed);
      if (!count) continue;
      *no_room += count;
      into.commands[e.slot].untimed += count;
      if (e.name) {
        into.kernels[e.name].untimed += count;
        if (e.detail.dims) into.shapes[shape_key(e.name, e.detail)].untimed += count;
      }
      if (role_of(e.slot) == SlotRole::transfers) {
        // Counted under both keys, so the size rows gain as much as the every-size row. For slot 5
        // the keys are 5 << 8 | 255 = 1535 and, as 0 bytes fall in range 0, 1280.
        into.transfers[std::uint32_t(e.slot) << 8 | kEverySize].untimed += count;
        into.transfers[std::uint32_t(e.slot) << 8 | std::uint32_t(size_range_of(0))].untimed += count;
      }
    }
    // For these only the enqueue function is known, so they reach the command table alone; its
    // counts can exceed what the kernel, shape and transfer tables show.
    for (int s = 0; s < kSlots; ++s) {
      const std::uint64_t count = tally.unkept_by_slot[s].load(std::memory_order_relaxed);
      into.commands[s].untimed += count;
      *no_room += count;
    }
  };
  // A record without a tally has a null pointer here and adds nothing.
  for (ThreadRecord* r = all_thread_records(); r; r = r->next)
    if (const UntimedTally* t = __atomic_load_n(&r->untimed, __ATOMIC_ACQUIRE)) add(*t);
  add(shared_untimed());
}

void gather_device(ReportData& data) {
  // The writer's totals, with the commands that never reached it: a copy,
  // so that the tallies add into the reports and not into the run's totals.
  const Aggregates& live = aggregates();
  DeviceTotals totals;
  totals.kernels.insert(live.kernels.begin(), live.kernels.end());
  totals.shapes.insert(live.shapes.begin(), live.shapes.end());
  totals.transfers.insert(live.transfers.begin(), live.transfers.end());
  std::copy(std::begin(live.commands), std::end(live.commands), totals.commands);
  // Must run before commands_untimed is set below, since it fills in commands_no_room.
  add_untimed_tallies(totals, &data.commands_no_room);
  data.commands_untimed = live.commands_untimed + data.commands_no_room;
  data.launches_of_shapes_not_kept = live.launches_of_shapes_not_kept;
  std::map<std::string, DeviceRow> by_kernel;
  for (const auto& [name, t] : totals.kernels)
    if (const char* text = interned_name(name)) by_kernel.emplace(text, device_row(text, t));
  for (auto& [name, row] : by_kernel) data.kernels.push_back(std::move(row));
  // The prefix is cut by its length, not compared: "clEnqueueNDRangeKernel" becomes
  // "NDRangeKernel". A slot that is counted here must therefore name a clEnqueue function.
  std::map<std::string, DeviceRow> by_command;
  for (int s = 0; s < kSlots; ++s)
    if (totals.commands[s].count())
      by_command.emplace(std::string(kFunctionNames[s].substr(std::strlen("clEnqueue"))),
                         device_row("", totals.commands[s]));
  for (auto& [name, row] : by_command) row.name = name, data.commands.push_back(std::move(row));
  for (const auto& [key, t] : totals.shapes) {
    const char* kernel = interned_name(key.name);
    if (!kernel) continue;
    // The given bits tell a size the program left out from one it passed, whatever numbers the key
    // holds.
    std::string global = key.given & CommandDetail::kGlobal ? sizes_text(key.global, key.dims) : "none";
    std::string local = key.given & CommandDetail::kLocal ? sizes_text(key.local, key.dims) : "auto";
    data.shapes.push_back(
        ShapeRow{kernel, global, local, sizes_text(key.offset, key.dims, ","), t.run, t.wait, t.untimed});
  }
  // The last comparison settles equal counts, so the order does not depend on the hash map. Sizes
  // compare as text there: "1024" comes before "64".
  std::stable_sort(data.shapes.begin(), data.shapes.end(), [](const ShapeRow& a, const ShapeRow& b) {
    if (a.kernel != b.kernel) return a.kernel < b.kernel;
    if (a.count() != b.count()) return a.count() > b.count();
    return std::tie(a.global, a.local, a.offset) < std::tie(b.global, b.local, b.offset);
  });
  std::map<std::pair<std::string, int>, TransferRow> by_transfer;
  for (const auto& [key, t] : totals.transfers) {
    std::string command(kFunctionNames[key >> 8].substr(std::strlen("clEnqueue")));
    // Undoes the key: 1287 is slot 5 (1287 >> 8), range 7 (1287 & 255). The value 255 becomes -1,
    // which sends the row to transfers rather than transfer_sizes.
    int range = int(key & 255) == kEverySize ? -1 : int(key & 255);
    by_transfer[{command, range}] = TransferRow{command, range, t.bytes, t.run, t.untimed};
  }
  for (auto& [key, row] : by_transfer) (key.second < 0 ? data.transfers : data.transfer_sizes).push_back(row);
  for (std::uint32_t q = 0; q < live.queues_used; ++q) {
    const QueueTotals& t = live.queues[q];
    // An id below queues_used may only have been made because a higher one had a command.
    if (!t.commands) continue;
    const QueueInfo* queue = queue_info(q);
    char name[kQueueNameMax];
    queue_name(q, name);
    QueueTrack track{q, queue, name, t.commands, t.untimed, &t.bins, 0, 0};
    track.busy_ns = std::int64_t(t.busy.busy_ns());
    // With no timed command, first_start is still ~0 and last_end 0; the test gives span 0, and so
    // utilisation 0, instead of a wrapped difference.
    track.span_ns = t.last_end > t.first_start ? std::int64_t(t.last_end - t.first_start) : 0;
    data.queues.push_back(std::move(track));
  }
}

void gather_builds(ReportData& data) {
  std::size_t n = 0;
  const BuildRecord* builds = build_records(&n, &data.builds_not_kept);
  for (std::size_t i = 0; i < n; ++i) {
    const BuildRecord& b = builds[i];
    if (!b.ready.load(std::memory_order_acquire)) continue;  // still being written
    data.builds.push_back(BuildRow{b.program, b.slot, b.result, b.asynchronous, us(b.ticks), b.options, b.kernels});
    data.failed_builds += b.result != CL_SUCCESS;
  }
  const KernelFacts* facts = kernel_facts(&n, &data.kernel_facts_not_kept);
  // Used as an ordered set: the key drops repeated facts and sorts by name. A kernel with two
  // different work-group sizes keeps two rows.
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>, bool> seen;
  for (std::size_t i = 0; i < n; ++i) {
    const KernelFacts& f = facts[i];
    // The name is read only once the entry is marked ready; an entry still being written is
    // skipped like one without a name.
    const char* name = f.ready.load(std::memory_order_acquire) ? interned_name(f.name) : nullptr;
    if (!name) continue;
    seen[{name, f.work_group_size, f.preferred_multiple, f.local_memory, f.private_memory}] = true;
  }
  for (const auto& [key, ignored] : seen) {
    auto [name, size, multiple, local, priv] = key;
    data.kernel_facts.push_back(KernelFactsRow{name, size, multiple, local, priv});
  }
}

void gather_leaks(ReportData& data) {
  // Set before the settings check, so the count of untracked objects is there even when the leak
  // report is off and leaked stays 0.
  data.untracked = untracked_objects();
  if (!g_settings.leaks) return;  // the walk of the whole table is for the leak report alone
  std::map<std::pair<std::string, std::string>, std::uint64_t> leaks;
  for_each_live_object([&](const ObjectEntry& e) {
    ++leaks[{type_name(e.type.load(std::memory_order_relaxed)),
             std::string(kFunctionNames[e.creator.load(std::memory_order_relaxed)])}];
  });
  for (const auto& [key, count] : leaks) {
    data.leaks.push_back(LeakRow{key.first, key.second, count});
    data.leaked += count;
  }
}

void gather_threads(ReportData& data) {
  // Keyed by function, then code, so the same failure in several threads becomes one row. Codes
  // sort as signed numbers: -54 comes before -5.
  std::map<std::pair<int, cl_int>, std::uint64_t> errors;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    data.host_calls_past_limit += r->calls_past_limit.load(std::memory_order_relaxed);
    data.host_calls_no_room += r->calls_no_room.load(std::memory_order_relaxed);
    for (std::size_t i = 0, n = r->errors.used.load(std::memory_order_acquire); i < n; ++i)
      errors[{r->errors.entries[i].slot, r->errors.entries[i].code}] +=
          r->errors.entries[i].count.load(std::memory_order_relaxed);
    data.errors_not_kept += r->errors.unkept.load(std::memory_order_relaxed);
  }
  data.host_calls_not_kept = data.host_calls_past_limit + data.host_calls_no_room;
  // Starts from the failures that found no entry, so the total covers them although no row does.
  data.failed_calls = data.errors_not_kept;
  for (const auto& [key, count] : errors) {
    data.errors.push_back(ErrorRow{key.first, key.second, count});
    data.failed_calls += count;
  }
  const Aggregates& a = aggregates();
  // The strips' map is unordered; sorting the record numbers gives the strips a fixed order.
  std::vector<std::uint32_t> records;
  for (const auto& [record, strip] : a.strips) records.push_back(record);
  std::sort(records.begin(), records.end());
  for (std::uint32_t record : records) {
    const RecordStrip& strip = a.strips.at(record);
    if (!strip.calls) continue;
    std::string name = strip.name;
    // Three threads served by one record read as "main (4711) and 2 before it".
    if (strip.threads > 1) name += " and " + std::to_string(strip.threads - 1) + " before it";
    data.thread_strips.push_back(ThreadStrip{name, strip.busy_ns, &strip.bins});
  }
}

}  // namespace

ReportData gather_report_data(std::uint64_t end_ticks) {
  ReportData data;
  data.origin_ns = std::int64_t(g_clock.to_ns(run_start()));
  // The ticks are unsigned, so end_ticks must not lie before the run's start.
  data.run_ns = std::int64_t(g_clock.span_ns(end_ticks - run_start()));
  timespec wall, now;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The wall-clock start is worked out backwards: if the monotonic clock is 60 s past the origin
  // and the wall clock says 12:01:00, the run began at 12:00:00. Both clocks are read together to
  // keep the error small. A wall clock set during the run gives the start by its new setting.
  std::int64_t since_start = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - data.origin_ns;
  data.start_epoch_ns = std::int64_t(wall.tv_sec) * 1000000000 + wall.tv_nsec - since_start;
  data.pid = getpid();
  data.command_line = command_line();
  gather_host(data);
  gather_device(data);
  // Needs the rows gather_device made. Summing by command type takes in transfers as well as
  // kernels; commands that overlap count in full, unlike in a queue's busy_ns.
  for (const DeviceRow& row : data.commands) data.device_ns += row.run.total, data.commands_timed += row.run.count;
  gather_builds(data);
  gather_leaks(data);
  gather_threads(data);
  return data;
}

}  // namespace m3dtools
