// The timeline in the Chrome Trace Event Format ("timeline.json", which
// Perfetto and chrome://tracing open): host calls as complete events on
// their thread's track, device commands on a track per queue, both on the
// host's CLOCK_MONOTONIC, in microseconds from the start of the run. Written
// through one buffer with plain number formatting: a run can hold millions of
// events, and the file is written at exit.
#include <unistd.h>

#include <algorithm>
#include <charconv>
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

class Writer {
 public:
  explicit Writer(std::FILE* out) : out_(out) {}
  ~Writer() {
    flush();
    std::fclose(out_);
  }
  Writer& operator<<(const char* text) {
    std::size_t n = std::strlen(text);
    room(n);
    std::memcpy(buffer_ + used_, text, n);
    used_ += n;
    return *this;
  }
  Writer& operator<<(char c) {
    room(1);
    buffer_[used_++] = c;
    return *this;
  }
  Writer& number(long long value) {
    room(24);
    used_ = std::size_t(std::to_chars(buffer_ + used_, buffer_ + sizeof buffer_, value).ptr - buffer_);
    return *this;
  }
  Writer& hex(std::uintptr_t value) {
    room(24);
    *this << "\"0x";
    used_ = std::size_t(std::to_chars(buffer_ + used_, buffer_ + sizeof buffer_, value, 16).ptr - buffer_);
    return *this << '"';
  }
  // Nanoseconds as microseconds with three decimals: exact.
  Writer& micros(std::int64_t ns) {
    if (ns < 0) *this << '-', ns = -ns;
    number(ns / 1000);
    char frac[4] = {char('0' + ns % 1000 / 100), char('0' + ns % 100 / 10), char('0' + ns % 10), 0};
    return *this << '.' << frac;
  }
  Writer& string(const char* text) {
    *this << '"';
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
      if (*c == '"' || *c == '\\') {
        *this << '\\' << char(*c);
      } else if (*c < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", *c);
        *this << escape;
      } else {
        *this << char(*c);
      }
    }
    return *this << '"';
  }

 private:
  void room(std::size_t n) {
    if (used_ + n > sizeof buffer_) flush();
  }
  void flush() {
    if (used_) std::fwrite(buffer_, 1, used_, out_);
    used_ = 0;
  }
  std::FILE* out_;
  char buffer_[1 << 16];
  std::size_t used_ = 0;
};

// The offset from a queue's device clock to CLOCK_MONOTONIC: measured when
// the queue was made, else bounded by its commands' queued times, each of
// which fell within its enqueue call.
std::int64_t queue_offset(const QueueInfo* queue, const std::vector<const DeviceRecord*>& records) {
  if (queue && queue->has_offset) return queue->offset_ns;
  std::int64_t low = INT64_MIN, high = INT64_MAX;
  for (const DeviceRecord* d : records) {
    low = std::max(low, std::int64_t(g_clock.to_ns(d->host_start)) - std::int64_t(d->queued));
    high = std::min(high, std::int64_t(g_clock.to_ns(d->host_end)) - std::int64_t(d->queued));
  }
  if (records.empty()) return 0;
  return low <= high ? low + (high - low) / 2 : low;
}

void track_name(Writer& out, long long pid, long long tid, const char* name) {
  out << ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":";
  out.number(pid) << ",\"tid\":";
  out.number(tid) << ",\"args\":{\"name\":";
  out.string(name) << "}}";
}

}  // namespace

void write_timeline(const char* folder, unsigned long long end_ticks) {
  std::FILE* file = open_output(folder, "timeline.json");
  if (!file) return;
  Writer out(file);
  const long long pid = getpid();
  const std::int64_t origin = std::int64_t(g_clock.to_ns(run_start()));
  out << "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
  out << "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":";
  out.number(pid) << ",\"tid\":0,\"args\":{\"name\":";
  out.string(program_invocation_short_name) << "}}";

  std::uint64_t dropped = 0;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    std::size_t n = r->event_count.load(std::memory_order_acquire);
    dropped += r->events_dropped.load(std::memory_order_relaxed);
    if (!n) continue;
    char name[48];
    std::snprintf(name, sizeof name, "%s (%d)", r->name[0] ? r->name : "thread", int(r->tid));
    track_name(out, pid, r->tid, name);
    for (std::size_t i = 0; i < n; ++i) {
      const HostEvent& e = r->events[i];
      std::int64_t start = std::int64_t(g_clock.to_ns(e.start)) - origin;
      std::int64_t end = std::int64_t(g_clock.to_ns(e.end)) - origin;
      char scratch[16];
      out << ",\n{\"name\":\"" << kFunctionNames[e.slot].data() << "\",\"cat\":\"api\",\"ph\":\"X\",\"pid\":";
      out.number(pid) << ",\"tid\":";
      out.number(r->tid) << ",\"ts\":";
      out.micros(start) << ",\"dur\":";
      out.micros(end - start) << ",\"args\":{\"result\":\"" << error_name(e.result, scratch) << '"';
      const std::uintptr_t words[2] = {e.arg0, e.arg1};
      for (int a = 0; a < 2; ++a) {
        if (kKeyKinds[e.slot][a] == kKeyNone) continue;
        out << (a ? ",\"arg1\":" : ",\"arg0\":");
        if (kKeyKinds[e.slot][a] == kKeyHex) out.hex(words[a]);
        else out.number((long long)words[a]);
      }
      if (const char* kernel = interned_name(e.name)) {
        out << ",\"kernel\":";
        out.string(kernel);
      }
      out << "}}";
    }
  }

  // Device commands, grouped by queue.
  std::vector<std::vector<const DeviceRecord*>> by_queue(queue_count() + 1);
  std::unordered_map<cl_command_queue, std::uint32_t> queue_ids;  // the latest queue at each address
  for (std::uint32_t q = 1; q <= queue_count(); ++q) queue_ids[queue_info(q)->queue] = q;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next)
    for (std::size_t i = 0; i < r->completed_count; ++i) {
      const DeviceRecord& d = r->completed[i];
      auto found = queue_ids.find(d.queue);
      by_queue[found == queue_ids.end() ? 0 : found->second].push_back(&d);
    }
  for (std::uint32_t q = 0; q < by_queue.size(); ++q) {
    if (by_queue[q].empty()) continue;
    const QueueInfo* queue = queue_info(q);
    std::int64_t offset = queue_offset(queue, by_queue[q]);
    char name[112];
    if (queue) std::snprintf(name, sizeof name, "queue %u (%s)", q, queue->device_name);
    else std::snprintf(name, sizeof name, "queues made before profiling");
    track_name(out, pid, kQueueTrackBase + q, name);
    for (const DeviceRecord* d : by_queue[q]) {
      const char* kernel = interned_name(d->name);
      const char* command = kFunctionNames[d->slot].data() + std::strlen("clEnqueue");
      out << ",\n{\"name\":";
      out.string(kernel ? kernel : command) << ",\"cat\":\"" << command << "\",\"ph\":\"X\",\"pid\":";
      out.number(pid) << ",\"tid\":";
      out.number(kQueueTrackBase + q) << ",\"ts\":";
      out.micros(std::int64_t(d->start) + offset - origin) << ",\"dur\":";
      out.micros(std::int64_t(d->end) - std::int64_t(d->start)) << ",\"args\":{\"queued\":";
      out.micros(std::int64_t(d->queued) + offset - origin) << ",\"wait\":";
      out.micros(std::int64_t(d->start) - std::int64_t(d->queued)) << "}}";
    }
  }
  out << "\n],\"otherData\":{\"run_us\":";
  out.micros(std::int64_t(g_clock.span_ns(end_ticks - run_start()))) << ",\"host_calls_not_kept\":";
  out.number((long long)dropped) << "}}\n";
  if (dropped)
    M3D_LOG(kLogError, "timeline: %llu host calls past the limit of %lld a thread were counted, not kept (%stimeline_events)",
            (unsigned long long)dropped, g_settings.timeline_events, PROFILER_PROPERTY_PREFIX);
}

}  // namespace m3dtools
