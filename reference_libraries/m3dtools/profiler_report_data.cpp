/*
 * Gathers the figures of a run into one ReportData: gather_report_data fixes the run's place on
 * the clocks, then helpers for host calls, device commands, builds, leaks and threads each fill
 * their own fields. They sum or copy what the thread records and tables hold, mostly grouping in
 * ordered maps so that rows come out in a settled order. Host times start as ticks and device
 * times as device nanoseconds; queue_offset links the two for each queue. Thread tracks keep a
 * pointer to their record, so the records must outlive the result.
 */
#include "profiler_report_data.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "profiler_builds.h"
#include "profiler_objects.h"
#include "profiler_signals.h"
#include "profiler_special_slots.h"

namespace m3dtools {

namespace {

double us(std::uint64_t ticks) { return double(g_clock.span_ns(ticks)) / 1000.0; }

void gather_host(ReportData& data) {
  std::uint64_t all_total = 0;
  for (int s = 0; s < kSlots; ++s) {
    std::uint64_t calls = 0, total = 0, min = ~0ull, max = 0;
    for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
      const HostStat& h = r->host[s];
      std::uint64_t n = h.calls.load(std::memory_order_relaxed);
      // A record with no calls is skipped so that its min, whatever it holds before a first call,
      // stays out of the row.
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
  // Functions with equal totals keep their slot order.
  std::stable_sort(data.functions.begin(), data.functions.end(),
                   [](const FunctionRow& a, const FunctionRow& b) { return a.total_us > b.total_us; });
}

// The offset from a queue's device clock to CLOCK_MONOTONIC: measured when
// the queue was made, else bounded by its commands' queued times, each of
// which fell within its enqueue call.
std::int64_t queue_offset(const QueueInfo* queue, const std::vector<DeviceRecord>& records) {
  if (queue && queue->has_offset) return queue->offset_ns;
  if (records.empty()) return 0;
  std::int64_t low = INT64_MIN, high = INT64_MAX;
  // Each command confines the offset to between host_start - queued and host_end - queued. Calls
  // at 1000 to 1100 ns with queued 200, and at 2000 to 2040 with queued 1180, give 800 to 900 and
  // 820 to 860, so the result is 840, the middle of 820 to 860.
  for (const DeviceRecord& d : records) {
    low = std::max(low, std::int64_t(g_clock.to_ns(d.host_start)) - std::int64_t(d.queued));
    high = std::min(high, std::int64_t(g_clock.to_ns(d.host_end)) - std::int64_t(d.queued));
  }
  // The bounds can cross when the two clocks drift apart; low then puts no command's queued time
  // before the start of its call.
  return low <= high ? low + (high - low) / 2 : low;
}

// A launch's sizes as "1024x16" (its dimensions only).
template <typename T>
std::string sizes_text(const T* sizes, int dims) {
  std::string text;
  for (int d = 0; d < dims; ++d) (text += d ? "x" : "") += std::to_string(sizes[d]);
  return text;
}

// Busy time as the union of the commands' intervals, and their span.
void queue_busy(QueueTrack& queue) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  runs.reserve(queue.commands.size());
  // An end before its start is raised to it, leaving an empty interval instead of one that runs
  // backwards.
  for (const DeviceRecord& d : queue.commands) runs.push_back({d.start, std::max(d.start, d.end)});
  std::sort(runs.begin(), runs.end());
  std::uint64_t busy = 0, open_start = 0, open_end = 0;
  bool open = false;
  for (auto [start, end] : runs) {
    // In start order, an interval that begins at or before the open one's end just extends it.
    // With 0-10, 5-12 and 20-25 the first two merge into 0-12, so busy is 12 + 5 = 17 and the span
    // is 25.
    if (open && start <= open_end) {
      open_end = std::max(open_end, end);
      continue;
    }
    if (open) busy += open_end - open_start;
    open_start = start, open_end = end, open = true;
  }
  if (open) busy += open_end - open_start;
  // The last interval by start need not end last, so the latest end is searched for: 0-50 followed
  // by 10-20 ends at 50.
  std::uint64_t last = 0;
  for (auto [start, end] : runs) last = std::max(last, end);
  queue.busy_ns = std::int64_t(busy);
  queue.span_ns = runs.empty() ? 0 : std::int64_t(last - runs.front().first);
}

}  // namespace

// Two bits go per step, so the result is the k with 4^k <= bytes < 4^(k+1): 20000 takes seven
// steps, 20000 >> 14 being 1.
int size_range_of(std::uint64_t bytes) {
  int range = 0;
  while (bytes >= 4) bytes >>= 2, ++range;
  return range;
}

std::string size_range_name(int range) {
  auto size = [](int power_of_two) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    return std::to_string(1ull << (power_of_two % 10)) + " " + kUnits[power_of_two / 10];
  };
  std::string low = range ? size(2 * range) : "0 B";
  // A 64-bit count reaches range 31 at most, which starts at 2^62 and is shown as "4 EiB or more".
  return range >= 31 ? low + " or more" : low + " - " + size(2 * range + 2);
}

namespace {

void gather_device(ReportData& data) {
  std::map<std::string, DeviceRow> by_kernel, by_command;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, ShapeRow> by_shape;
  std::map<std::pair<std::string, int>, TransferRow> by_transfer;
  // Indexed by queue id; index 0 takes the commands whose queue address is not in queue_ids.
  std::vector<std::vector<DeviceRecord>> by_queue(queue_count() + 1);
  std::unordered_map<cl_command_queue, std::uint32_t> queue_ids;  // the latest queue at each address
  for (std::uint32_t q = 1; q < by_queue.size(); ++q) queue_ids[queue_info(q)->queue] = q;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    data.commands_untimed += r->commands_untimed.load(std::memory_order_relaxed);
    // A stop signal's reports read no more events: those not read yet are
    // commands without device times (where the record is busy, every entry
    // counts, taken or not).
    const bool stopping = g_stop_signal.load(std::memory_order_relaxed);
    // False means the lock is not held, so the record's completed list is left alone and the
    // unlock below is not reached.
    if (!lock_for_report(r)) {
      if (stopping) data.commands_untimed += r->pending.count();
      continue;
    }
    if (stopping)
      for (std::size_t i = 0, n = r->pending.count(); i < n; ++i)
        data.commands_untimed += r->pending.at(i).event != nullptr;
    r->completed.for_each([&](const DeviceRecord& d) {
      // The times are unsigned, so a pair out of order counts as 0 instead of wrapping to a huge
      // value.
      std::uint64_t run = d.end > d.start ? d.end - d.start : 0;
      std::uint64_t wait = d.start > d.queued ? d.start - d.queued : 0;
      std::string command(kFunctionNames[d.slot].substr(std::strlen("clEnqueue")));
      DeviceRow& c = by_command[command];
      c.run.add(run), c.wait.add(wait);
      if (const char* name = interned_name(d.name)) {
        DeviceRow& k = by_kernel[name];
        k.run.add(run), k.wait.add(wait);
        if (d.detail.dims) {
          const CommandDetail& shape = d.detail;
          std::string local = shape.local[0] ? sizes_text(shape.local, shape.dims) : "auto";
          ShapeRow& row = by_shape[{name, sizes_text(shape.global, shape.dims), local,
                                    sizes_text(shape.offset, shape.dims)}];
          row.run.add(run), row.wait.add(wait);
        }
      }
      if (extra_of(d.slot) == Extra::transfers) {
        // Each transfer is added twice, to the -1 row for every size and to the row of its own
        // size range, so 20000 bytes count in rows -1 and 7.
        for (int range : {-1, size_range_of(d.detail.bytes)}) {
          TransferRow& row = by_transfer[{command, range}];
          row.bytes += d.detail.bytes;
          row.run.add(run);
        }
      }
      auto found = queue_ids.find(d.queue);
      by_queue[found == queue_ids.end() ? 0 : found->second].push_back(d);
    });
    pthread_mutex_unlock(&r->harvest_mutex);
  }
  for (auto& [name, row] : by_kernel) row.name = name, data.kernels.push_back(std::move(row));
  for (auto& [name, row] : by_command) row.name = name, data.commands.push_back(std::move(row));
  for (auto& [key, row] : by_shape) {
    std::tie(row.kernel, row.global, row.local, row.offset) = key;
    data.shapes.push_back(std::move(row));
  }
  // Within a kernel the most launched shape comes first; equal counts keep the map's order, which
  // compares sizes as text.
  std::stable_sort(data.shapes.begin(), data.shapes.end(), [](const ShapeRow& a, const ShapeRow& b) {
    return a.kernel != b.kernel ? a.kernel < b.kernel : a.run.count > b.run.count;
  });
  for (auto& [key, row] : by_transfer) {
    row.command = key.first, row.range = key.second;
    (key.second < 0 ? data.transfers : data.transfer_sizes).push_back(row);
  }
  for (std::uint32_t q = 0; q < by_queue.size(); ++q) {
    if (by_queue[q].empty()) continue;
    const QueueInfo* queue = queue_info(q);
    char name[112];
    if (queue) std::snprintf(name, sizeof name, "queue %u (%s)", q, queue->device_name);
    else std::snprintf(name, sizeof name, "queues made before profiling");
    // queue_offset reads the commands, so it has to run before they are moved into the track;
    // queue_busy then works on the track's own list.
    std::int64_t offset = queue_offset(queue, by_queue[q]);
    QueueTrack& track = data.queues.emplace_back(QueueTrack{q, queue, name, offset, std::move(by_queue[q])});
    queue_busy(track);
  }
}

void gather_builds(ReportData& data) {
  std::size_t n = 0;
  const BuildRecord* builds = build_records(&n, &data.builds_not_kept);
  for (std::size_t i = 0; i < n; ++i) {
    const BuildRecord& b = builds[i];
    // The acquire load keeps the other fields from being read ahead of the flag, so an entry is
    // either taken after it was marked ready or left out.
    if (!b.ready.load(std::memory_order_acquire)) continue;  // still being written
    data.builds.push_back(BuildRow{b.program, b.slot, b.result, b.asynchronous, us(b.ticks), b.options, b.kernels});
  }
  const KernelFacts* facts = kernel_facts(&n, &data.kernel_facts_not_kept);
  // Used as a set: the key holds everything and the bool is ignored, so repeated records of the
  // same name and facts give one row, sorted by name.
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>, bool> seen;
  for (std::size_t i = 0; i < n; ++i) {
    const KernelFacts& f = facts[i];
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
  // Read before the early return, so the count is filled in even when leak reporting is off.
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
  std::map<std::pair<int, cl_int>, std::uint64_t> errors;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    // The count is taken once and the spans are cut to it, so calls recorded while this runs stay
    // out of the tracks.
    std::size_t n = r->events.count();
    data.host_calls_not_kept += r->events_dropped.load(std::memory_order_relaxed);
    r->events.for_each([&](const HostEvent& e) {
      if (e.result != CL_SUCCESS) ++errors[{e.slot, e.result}];
    });
    // A track for each thread the record served that kept calls.
    std::vector<ThreadSpan> spans;
    r->spans.for_each([&](const ThreadSpan& span) { spans.push_back(span.load()); });
    for (std::size_t s = 0; s < spans.size(); ++s) {
      // A span runs up to the next one's first call, the last one up to n. With n = 100 and spans
      // starting at 0, 40 and 40, the ranges are 0 to 40, an empty one that is skipped, and 40 to
      // 100.
      std::size_t first = std::min(spans[s].first_call, n);
      std::size_t end = s + 1 < spans.size() ? std::min(spans[s + 1].first_call, n) : n;
      if (first >= end) continue;
      // One byte more than the stored name and zeroed, so the copy ends in a null even when the
      // name fills all its words.
      char thread[sizeof spans[s].name_words + 1] = {};
      std::memcpy(thread, spans[s].name_words, sizeof spans[s].name_words);
      char name[48];
      std::snprintf(name, sizeof name, "%s (%d)", thread[0] ? thread : "thread", int(spans[s].tid));
      data.threads.push_back(ThreadTrack{spans[s].tid, name, r, first, end - first});
    }
  }
  for (const auto& [key, count] : errors) data.errors.push_back(ErrorRow{key.first, key.second, count});
}

}  // namespace

// end_ticks must not come before the start of the run, or the unsigned difference below would
// wrap.
ReportData gather_report_data(std::uint64_t end_ticks) {
  ReportData data;
  data.origin_ns = std::int64_t(g_clock.to_ns(run_start()));
  data.run_ns = std::int64_t(g_clock.span_ns(end_ticks - run_start()));
  timespec wall, now;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The start in wall time is the wall clock now less the monotonic time since the start: at wall
  // 1000 s, now 50 s and origin 45 s, the run began at 995 s. The clocks are read back to back
  // because a gap between the readings would shift the result.
  std::int64_t since_start = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - data.origin_ns;
  data.start_epoch_ns = std::int64_t(wall.tv_sec) * 1000000000 + wall.tv_nsec - since_start;
  gather_host(data);
  gather_device(data);
  gather_builds(data);
  gather_leaks(data);
  gather_threads(data);
  return data;
}

}  // namespace m3dtools
