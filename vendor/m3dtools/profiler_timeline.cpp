// The timeline in the Chrome Trace Event Format ("timeline.json", which
// Perfetto and chrome://tracing open): host calls as complete events on
// their thread's track, device commands on a track per queue, both on the
// host's CLOCK_MONOTONIC, in microseconds from the start of the run.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "profiler_log.h"
#include "profiler_queues.h"
#include "profiler_report.h"
#include "profiler_state.h"

namespace m3dtools {

namespace {

// Queue tracks sit above every possible thread id (pid_max is at most 2^22).
constexpr long long kQueueTrackBase = 1LL << 30;

// Writes text as a quoted JSON string. The bytes are read as unsigned so that UTF-8 bytes from
// 0x80 up pass through unchanged; as signed chars they would be negative and match the
// control-character test. The text must not be null.
void write_string(std::FILE* out, const char* text) {
  std::fputc('"', out);
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
    if (*c == '"' || *c == '\\') std::fprintf(out, "\\%c", *c);
    else if (*c < 0x20) std::fprintf(out, "\\u%04x", *c);
    else std::fputc(*c, out);
  }
  std::fputc('"', out);
}

// Nanoseconds since the start of the run, printed as microseconds.
void write_time(std::FILE* out, const char* key, std::int64_t ns) {
  // The sign is printed by hand because integer division drops it for values under a microsecond:
  // -5 gives "-0.005", where -5 / 1000 alone would print as 0. Negating both parts also keeps the
  // remainder positive.
  if (ns < 0) std::fprintf(out, "\"%s\":-%" PRId64 ".%03" PRId64, key, -ns / 1000, -ns % 1000);
  else std::fprintf(out, "\"%s\":%" PRId64 ".%03" PRId64, key, ns / 1000, ns % 1000);
}

// The offset from a queue's device clock to CLOCK_MONOTONIC: measured when
// the queue was made, else bounded by its commands' queued times, each of
// which fell within its enqueue call.
std::int64_t queue_offset(const QueueInfo* queue, const std::vector<const DeviceRecord*>& records) {
  if (queue && queue->has_offset) return queue->offset_ns;
  std::int64_t low = INT64_MIN, high = INT64_MAX;
  for (const DeviceRecord* d : records) {
    // Each command confines the offset to host_start - queued up to host_end - queued, and the
    // loop keeps the overlap. A call over 1000..1400 with queued 200 allows 800..1200; another
    // over 2000..2300 with queued 1100 allows 900..1200; together they leave 900..1200, so the
    // result is 1050.
    low = std::max(low, std::int64_t(g_clock.to_ns(d->host_start)) - std::int64_t(d->queued));
    high = std::min(high, std::int64_t(g_clock.to_ns(d->host_end)) - std::int64_t(d->queued));
  }
  // This must come before the midpoint: with no records the bounds are still the extremes of the
  // type, and high - low would overflow.
  if (records.empty()) return 0;
  // When the ranges have no overlap, low is used: it is the smallest offset that puts no command's
  // queued time before its enqueue call began.
  return low <= high ? low + (high - low) / 2 : low;
}

}  // namespace

void write_timeline(const char* folder, unsigned long long end_ticks) {
  std::FILE* out = open_output(folder, "timeline.json");
  if (!out) return;
  const long long pid = getpid();
  const std::int64_t origin = std::int64_t(g_clock.to_ns(run_start()));
  std::fprintf(out, "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
  // The first event has no leading comma and is written unconditionally; each later one starts
  // with ",\n", so the array stays valid JSON whichever threads or queues turn out empty.
  std::fprintf(out, "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%lld,\"tid\":0,\"args\":{\"name\":", pid);
  write_string(out, program_invocation_short_name);
  std::fprintf(out, "}}");

  std::uint64_t dropped = 0;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    // The count is read once, so events added while the file is being written are left out.
    std::size_t n = r->event_count.load(std::memory_order_acquire);
    // Added before the empty check, so a thread with no kept events still contributes its dropped
    // calls.
    dropped += r->events_dropped.load(std::memory_order_relaxed);
    if (!n) continue;
    char name[48];
    std::snprintf(name, sizeof name, "%s (%d)", r->name[0] ? r->name : "thread", int(r->tid));
    std::fprintf(out, ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%lld,\"tid\":%d,\"args\":{\"name\":", pid,
                 int(r->tid));
    write_string(out, name);
    std::fprintf(out, "}}");
    for (std::size_t i = 0; i < n; ++i) {
      const HostEvent& e = r->events[i];
      std::int64_t start = std::int64_t(g_clock.to_ns(e.start)) - origin;
      std::int64_t end = std::int64_t(g_clock.to_ns(e.end)) - origin;
      char scratch[16];
      std::fprintf(out, ",\n{\"name\":\"%s\",\"cat\":\"api\",\"ph\":\"X\",\"pid\":%lld,\"tid\":%d,",
                   kFunctionNames[e.slot], pid, int(r->tid));
      write_time(out, "ts", start);
      std::fputc(',', out);
      write_time(out, "dur", end - start);
      std::fprintf(out, ",\"args\":{\"result\":\"%s\"", error_name(e.result, scratch));
      const std::uintptr_t words[2] = {e.arg0, e.arg1};
      for (int a = 0; a < 2; ++a) {
        // Hex values are quoted because JSON has no hex numbers. An argument of any other kind is
        // left out.
        if (kKeyKinds[e.slot][a] == kKeyHex) std::fprintf(out, ",\"arg%d\":\"0x%" PRIxPTR "\"", a, words[a]);
        else if (kKeyKinds[e.slot][a] == kKeyDecimal) std::fprintf(out, ",\"arg%d\":%" PRIuPTR, a, words[a]);
      }
      if (const char* kernel = interned_name(e.name)) {
        std::fprintf(out, ",\"kernel\":");
        write_string(out, kernel);
      }
      std::fprintf(out, "}}");
    }
  }

  // Device commands, grouped by queue.
  std::vector<std::vector<const DeviceRecord*>> by_queue(queue_count() + 1);
  std::unordered_map<cl_command_queue, std::uint32_t> queue_ids;  // the latest queue at each address
  for (std::uint32_t q = 1; q <= queue_count(); ++q) queue_ids[queue_info(q)->queue] = q;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next)
    for (std::size_t i = 0; i < r->completed_count; ++i) {
      // The groups hold pointers into the threads' records, which must stay in place until the
      // tracks are written.
      const DeviceRecord& d = r->completed[i];
      auto found = queue_ids.find(d.queue);
      // Queue ids start at 1, which leaves slot 0 for commands whose queue handle is not in the
      // map.
      by_queue[found == queue_ids.end() ? 0 : found->second].push_back(&d);
    }
  for (std::uint32_t q = 0; q < by_queue.size(); ++q) {
    if (by_queue[q].empty()) continue;
    const QueueInfo* queue = queue_info(q);
    std::int64_t offset = queue_offset(queue, by_queue[q]);
    char name[112];
    if (queue) std::snprintf(name, sizeof name, "queue %u (%s)", q, queue->device_name);
    else std::snprintf(name, sizeof name, "queues made before profiling");
    std::fprintf(out, ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%lld,\"tid\":%lld,\"args\":{\"name\":", pid,
                 kQueueTrackBase + q);
    write_string(out, name);
    std::fprintf(out, "}}");
    for (const DeviceRecord* d : by_queue[q]) {
      const char* kernel = interned_name(d->name);
      // Skips the nine-character prefix, so "clEnqueueNDRangeKernel" becomes "NDRangeKernel". Each
      // device record's slot must therefore name a function that starts with it.
      const char* command = kFunctionNames[d->slot] + std::strlen("clEnqueue");
      std::fprintf(out, ",\n{\"name\":");
      write_string(out, kernel ? kernel : command);
      std::fprintf(out, ",\"cat\":\"%s\",\"ph\":\"X\",\"pid\":%lld,\"tid\":%lld,", command, pid, kQueueTrackBase + q);
      // Adding the offset moves device time onto the host clock, and subtracting the origin makes
      // it relative to the run: start 5000, offset 900 and origin 1900 give 4000 ns, written as
      // 4.000. The durations below need neither, since both their ends are on the device clock.
      write_time(out, "ts", std::int64_t(d->start) + offset - origin);
      std::fputc(',', out);
      write_time(out, "dur", std::int64_t(d->end - d->start));
      std::fprintf(out, ",\"args\":{");
      write_time(out, "queued", std::int64_t(d->queued) + offset - origin);
      std::fputc(',', out);
      write_time(out, "wait", std::int64_t(d->start - d->queued));
      std::fprintf(out, "}}");
    }
  }
  std::fprintf(out, "\n],\"otherData\":{\"run_us\":%.3f,\"host_calls_not_kept\":%llu}}\n",
               double(g_clock.span_ns(end_ticks - run_start())) / 1000.0, (unsigned long long)dropped);
  std::fclose(out);
}

}  // namespace m3dtools
