// The writer's pass: every host call the threads handed on and every
// command the reader read goes into the aggregates and, with the timeline
// on, into the trace, as the run goes. Only the writer runs it (the
// profiler's thread; at the end, or without that thread, the releasing one).
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "profiler_handoff.h"
#include "profiler_write_pass.h"
#include "profiler_aggregates.h"
#include "profiler_log.h"
#include "profiler_folder.h"
#include "profiler_queues.h"
#include "profiler_settings.h"
#include "profiler_state.h"
#include "trace_writer.h"

namespace m3dtools {

namespace {

// The writer's own state for one run.
struct WriterState {
  StreamClock clock;
  std::int64_t origin_ns = 0;  // the run's start
  bool origin_set = false;
  bool tracing = false;
  TraceWriter trace;
  std::uint64_t last_flush_ns = 0;
  // Queue ids by handle (the latest queue made at an address), and which
  // queue tracks the trace has described.
  AggregateMap<cl_command_queue, std::uint32_t> queue_ids;
  std::uint32_t queues_seen = 0;
  std::uint32_t earlier_at_address[kMostQueues + 1] = {};  // by id: the queue made at its address before it, or 0
  bool queue_described[kMostQueues + 1] = {};
};
WriterState* state = nullptr;

WriterState& writer() {
  alignas(WriterState) static unsigned char space[sizeof(WriterState)];
  if (!state) state = new (space) WriterState;
  return *state;
}

constexpr std::uint64_t kQueueTrack = 1ull << 62;

// A thread track's key: the record's number and the span's (the low 24
// bits: a track is retired long before its record has had 2^24 threads more).
std::uint64_t thread_key(const ThreadRecord* record, std::size_t span) {
  return std::uint64_t(record->number) << 24 | (span & 0xffffff);
}

// The record's strip, with the thread of host call `index` (its span then)
// described as a track of the trace before its first call; returns that
// track's key. The track of the thread before on the record is retired:
// that thread has ended, and every call it kept came before this one.
std::uint64_t thread_track(WriterState& w, ThreadRecord* record, std::size_t index, RecordStrip& strip) {
  const std::size_t spans = record->spans_made.load(std::memory_order_acquire);
  std::size_t at = record->writer_span.load(std::memory_order_relaxed);
  while (at + 1 < spans && record->span(at + 1).load().first_call <= index) ++at;
  record->writer_span.store(at, std::memory_order_release);
  const std::uint64_t key = thread_key(record, at);
  if (record->writer_described == at + 1) return key;
  if (record->writer_described && w.tracing) w.trace.retire_track(thread_key(record, record->writer_described - 1));
  record->writer_described = at + 1;
  ThreadSpan span = spans ? record->span(at).load() : ThreadSpan{record->tid.load(), {}, 0};
  char thread[sizeof span.name_words + 1] = {};
  std::memcpy(thread, span.name_words, sizeof span.name_words);
  char name[48];
  std::snprintf(name, sizeof name, "%s (%d)", thread[0] ? thread : "thread", int(span.tid));
  std::snprintf(strip.name, sizeof strip.name, "%s", name);
  ++strip.threads;
  if (w.tracing) w.trace.thread_track(key, span.tid, strip.name);
  return key;
}

void take_host_calls(WriterState& w, ThreadRecord* record) {
  Aggregates& a = aggregates();
  std::size_t n = record->calls.waiting();
  if (!n) return;
  // A new record with no memory for its row: its calls still reach the
  // trace, their figures into a row of no report.
  static RecordStrip spare;
  auto found = a.strips.find(record->number);
  RecordStrip& strip = found != a.strips.end()      ? found->second
                       : aggregates_out_of_memory() ? spare
                                                    : a.strips[record->number];
  for (; n; n = record->calls.waiting()) {
    const std::size_t first = record->calls.consumed();
    for (std::size_t i = 0; i < n; ++i) {
      const HostEvent& e = record->calls.peek(i);
      const std::uint64_t key = thread_track(w, record, first + i, strip);
      const std::int64_t start = w.clock.to_ns(e.start), end = w.clock.to_ns(e.end);
      a.add_host_call(strip, start - w.origin_ns, end - w.origin_ns);
      if (!w.tracing) continue;
      TraceArg args[4];
      int n_args = 0;
      const std::uint8_t* kinds = kKeyKinds[e.slot];
      const std::uintptr_t words[2] = {e.arg0, e.arg1};
      static const char* const kArgKeys[2] = {"arg0", "arg1"};
      for (int k = 0; k < 2; ++k)
        if (kinds[k] != kKeyNone)
          args[n_args++] = TraceArg{kArgKeys[k], kinds[k] == kKeyHex ? TraceArg::Kind::hex : TraceArg::Kind::integer,
                                    std::int64_t(words[k]), nullptr};
      if (e.result != CL_SUCCESS) {
        // The error by name where it has one (a static text), else its number.
        char scratch[16];
        const char* error = error_name(e.result, scratch);
        if (error != scratch) args[n_args++] = TraceArg{"result", TraceArg::Kind::text, 0, error};
        else args[n_args++] = TraceArg{"result", TraceArg::Kind::integer, e.result, nullptr};
      }
      if (const char* kernel = interned_name(e.name))
        args[n_args++] = TraceArg{"kernel", TraceArg::Kind::text, 0, kernel};
      w.trace.slice(key, kFunctionNames[e.slot].data(), start, end, e.command, 0, args, n_args, "api");
    }
    record->calls.take(n);
  }
}

// The queue id of a command's queue: of the queues made at its address,
// the latest made before the command's enqueue call began (0: a queue made
// before profiling). A command may reach the writer after its queue went
// and the driver gave the address to a new one.
std::uint32_t queue_of(WriterState& w, cl_command_queue queue, std::uint64_t host_start) {
  for (std::uint32_t made = queue_count(); w.queues_seen < made;) {
    const std::uint32_t id = ++w.queues_seen;
    if (aggregates_out_of_memory()) continue;
    std::uint32_t& latest = w.queue_ids[queue_info(id)->queue];
    w.earlier_at_address[id] = latest;
    latest = id;
  }
  auto found = w.queue_ids.find(queue);
  std::uint32_t id = found == w.queue_ids.end() ? 0 : found->second;
  while (id && queue_info(id)->made > host_start) id = w.earlier_at_address[id];
  return id;
}

// A queue's device clock to CLOCK_MONOTONIC: measured when it was made,
// else bounded by its commands' queued times so far, each of which fell
// within its enqueue call.
std::int64_t queue_offset(std::uint32_t id, const QueueTotals* totals) {
  const bool bounded = totals && totals->offset_low != INT64_MIN;
  // A measured offset, but never one that would put a command before its
  // own enqueue call began (the measurement's error, a few microseconds).
  if (const QueueInfo* q = queue_info(id); q && q->has_offset)
    return bounded ? std::max(q->offset_ns, totals->offset_low) : q->offset_ns;
  if (!bounded) return 0;
  if (totals->offset_low > totals->offset_high) return totals->offset_low;
  return totals->offset_low + (totals->offset_high - totals->offset_low) / 2;
}

void add_device_record(const DeviceRecord& d, void* context) {
  WriterState& w = *static_cast<WriterState*>(context);
  Aggregates& a = aggregates();
  const std::uint32_t id = queue_of(w, d.queue, d.host_start);
  a.bound_offset(id, d, w.clock);
  const std::int64_t offset = queue_offset(id, id < a.queues_used ? &a.queues[id] : nullptr);
  a.add_command(d, id, offset, w.origin_ns);
  if (!w.tracing) return;
  const std::uint64_t track = kQueueTrack | id;
  if (!w.queue_described[id]) {
    w.queue_described[id] = true;
    char name[kQueueNameMax];  // the trace keeps a copy
    queue_name(id, name);
    w.trace.queue_track(track, name);
  }
  const char* kernel = interned_name(d.name);
  const char* command = kFunctionNames[d.slot].data() + std::strlen("clEnqueue");
  const char* name = kernel ? kernel : command;
  TraceArg args[3];
  int n_args = 0;
  if (d.timed) {
    args[n_args++] = TraceArg{"queued", TraceArg::Kind::time, std::int64_t(d.queued) + offset, nullptr};
    args[n_args++] =
        TraceArg{"wait", TraceArg::Kind::duration, std::int64_t(d.start > d.queued ? d.start - d.queued : 0), nullptr};
  }
  if (d.detail.bytes)
    args[n_args++] = TraceArg{"bytes", TraceArg::Kind::integer, std::int64_t(d.detail.bytes), nullptr};
  const std::uint64_t flow = d.flow ? d.id : 0;
  if (d.timed)
    w.trace.slice(track, name, std::int64_t(d.start) + offset, std::int64_t(std::max(d.start, d.end)) + offset, 0, flow,
                  args, n_args, command);
  else w.trace.instant(track, name, w.clock.to_ns(d.host_end), flow, args, n_args, command);
}

}  // namespace

void start_timeline() {
  WriterState& w = writer();
  w.~WriterState();
  state = nullptr;
  WriterState& fresh = writer();
  fresh.clock.start(g_clock);
  aggregates().clear();
  if (!g_settings.timeline) return;
  const char* folder = nullptr;
  int folder_fd = open_run_folder(&folder);
  if (folder_fd < 0) return;
  TraceOptions options;
  options.format = g_settings.timeline_json ? TraceFormat::json : TraceFormat::perfetto;
  options.max_bytes = std::uint64_t(g_settings.timeline_max_mb) << 20;
  options.keep_last = g_settings.timeline_keep_last;
  options.pid = getpid();
  options.process_name = program_invocation_short_name;
  options.origin_ns = std::int64_t(g_clock.ns0);
  fresh.tracing = fresh.trace.open(folder_fd, folder, options);
  close(folder_fd);
  fresh.last_flush_ns = monotonic_ns();
}

void write_pass(bool final) {
  WriterState& w = writer();
  // Nothing is taken before the stream has a rate for its times (a
  // millisecond into the run); at the end it is measured at once.
  if (!w.clock.refine(final)) return;
  if (!w.origin_set) w.origin_ns = w.clock.to_ns(run_start()), w.origin_set = true;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) take_host_calls(w, r);
  take_device_records(add_device_record, &w);
}

void write_command(const DeviceRecord& d, void*) { add_device_record(d, &writer()); }

void flush_timeline(bool now) {
  WriterState& w = writer();
  if (!w.tracing) return;
  const std::uint64_t t = monotonic_ns();
  if (!now && t - w.last_flush_ns < 500000000) return;  // twice a second: a kill loses at most the last one
  w.trace.flush();
  w.last_flush_ns = t;
}

void finish_timeline() {
  WriterState& w = writer();
  if (!w.tracing) return;
  w.trace.close();
  w.tracing = false;
}

const TraceWriter::Stats* timeline_stats() { return state ? &state->trace.stats() : nullptr; }

}  // namespace m3dtools
