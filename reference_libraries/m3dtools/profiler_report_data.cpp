#include "profiler_report_data.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "profiler_objects.h"
#include "profiler_signals.h"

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
  for (const DeviceRecord& d : records) {
    low = std::max(low, std::int64_t(g_clock.to_ns(d.host_start)) - std::int64_t(d.queued));
    high = std::min(high, std::int64_t(g_clock.to_ns(d.host_end)) - std::int64_t(d.queued));
  }
  return low <= high ? low + (high - low) / 2 : low;
}

void gather_device(ReportData& data) {
  std::map<std::string, DeviceRow> by_kernel, by_command;
  std::vector<std::vector<DeviceRecord>> by_queue(queue_count() + 1);
  std::unordered_map<cl_command_queue, std::uint32_t> queue_ids;  // the latest queue at each address
  for (std::uint32_t q = 1; q < by_queue.size(); ++q) queue_ids[queue_info(q)->queue] = q;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    data.commands_untimed += r->commands_untimed.load(std::memory_order_relaxed);
    // A stop signal's reports read no more events: those not read yet are
    // commands without device times.
    if (g_stop_signal.load(std::memory_order_relaxed))
      data.commands_untimed += r->pending_count.load(std::memory_order_acquire);
    if (!lock_for_report(r)) continue;
    for (std::size_t i = 0; i < r->completed_count; ++i) {
      const DeviceRecord& d = r->completed[i];
      std::uint64_t run = d.end > d.start ? d.end - d.start : 0;
      std::uint64_t wait = d.start > d.queued ? d.start - d.queued : 0;
      std::string command(kFunctionNames[d.slot].substr(std::strlen("clEnqueue")));
      DeviceRow& c = by_command[command];
      c.run.add(run), c.wait.add(wait);
      if (const char* name = interned_name(d.name)) {
        DeviceRow& k = by_kernel[name];
        k.run.add(run), k.wait.add(wait);
      }
      auto found = queue_ids.find(d.queue);
      by_queue[found == queue_ids.end() ? 0 : found->second].push_back(d);
    }
    pthread_mutex_unlock(&r->harvest_mutex);
  }
  for (auto& [name, row] : by_kernel) row.name = name, data.kernels.push_back(std::move(row));
  for (auto& [name, row] : by_command) row.name = name, data.commands.push_back(std::move(row));
  for (std::uint32_t q = 0; q < by_queue.size(); ++q) {
    if (by_queue[q].empty()) continue;
    const QueueInfo* queue = queue_info(q);
    char name[112];
    if (queue) std::snprintf(name, sizeof name, "queue %u (%s)", q, queue->device_name);
    else std::snprintf(name, sizeof name, "queues made before profiling");
    std::int64_t offset = queue_offset(queue, by_queue[q]);
    data.queues.push_back(QueueTrack{q, queue, name, offset, std::move(by_queue[q])});
  }
}

void gather_leaks(ReportData& data) {
  std::map<std::pair<std::string, std::string>, std::uint64_t> leaks;
  for_each_live_object([&](const ObjectEntry& e) {
    ++leaks[{type_name(e.type.load(std::memory_order_relaxed)),
             std::string(kFunctionNames[e.creator.load(std::memory_order_relaxed)])}];
  });
  for (const auto& [key, count] : leaks) {
    data.leaks.push_back(LeakRow{key.first, key.second, count});
    data.leaked += count;
  }
  data.untracked = untracked_objects();
}

void gather_threads(ReportData& data) {
  std::map<std::pair<int, cl_int>, std::uint64_t> errors;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    std::size_t n = r->event_count.load(std::memory_order_acquire);
    data.host_calls_not_kept += r->events_dropped.load(std::memory_order_relaxed);
    if (!n) continue;
    char name[48];
    std::snprintf(name, sizeof name, "%s (%d)", r->name[0] ? r->name : "thread", int(r->tid));
    data.threads.push_back(ThreadTrack{r->tid, name, r->events, n});
    for (std::size_t i = 0; i < n; ++i)
      if (r->events[i].result != CL_SUCCESS) ++errors[{r->events[i].slot, r->events[i].result}];
  }
  for (const auto& [key, count] : errors) data.errors.push_back(ErrorRow{key.first, key.second, count});
}

}  // namespace

ReportData gather_report_data(std::uint64_t end_ticks) {
  ReportData data;
  data.origin_ns = std::int64_t(g_clock.to_ns(run_start()));
  data.run_ns = std::int64_t(g_clock.span_ns(end_ticks - run_start()));
  timespec wall, now;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::int64_t since_start = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - data.origin_ns;
  data.start_epoch_ns = std::int64_t(wall.tv_sec) * 1000000000 + wall.tv_nsec - since_start;
  gather_host(data);
  gather_device(data);
  gather_leaks(data);
  gather_threads(data);
  return data;
}

}  // namespace m3dtools
