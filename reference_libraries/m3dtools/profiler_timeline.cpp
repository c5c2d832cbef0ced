// The timeline in the Chrome Trace Event Format ("timeline.json", which
// Perfetto and chrome://tracing open): host calls as complete events on
// their thread's track, device commands on a track per queue, a flow from
// each enqueue call to its command, all on the host's CLOCK_MONOTONIC, in
// microseconds from the start of the run. Written through one buffer with
// plain number formatting: a run can hold millions of events.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "profiler_json.h"
#include "profiler_log.h"
#include "profiler_output.h"
#include "profiler_report.h"
#include "profiler_state.h"
#include "profiler_utf8.h"

namespace m3dtools {

namespace {

// Queue tracks sit above every possible thread id (pid_max is at most 2^22).
constexpr long long kQueueTrackBase = 1LL << 30;

class Writer {
 public:
  explicit Writer(OutputFile& out) : out_(out) {}
  ~Writer() { flush(); }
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
  // A name as a JSON string, valid UTF-8 whatever its bytes; a name longer
  // than any the profiler keeps is cut between characters.
  Writer& string(const char* text) {
    constexpr std::size_t kLongest = 4096;
    std::size_t size = utf8_cut(text, strnlen(text, kLongest + 1), kLongest);
    room(json_string_max(size));
    used_ += json_string(buffer_ + used_, text, size);
    return *this;
  }

 private:
  void room(std::size_t n) {
    if (used_ + n > sizeof buffer_) flush();
  }
  void flush() {
    out_.write(buffer_, used_);
    used_ = 0;
  }
  OutputFile& out_;
  char buffer_[1 << 16];
  std::size_t used_ = 0;
};

void track_name(Writer& out, long long pid, long long tid, const char* name) {
  out << ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":";
  out.number(pid) << ",\"tid\":";
  out.number(tid) << ",\"args\":{\"name\":";
  out.string(name) << "}}";
}

}  // namespace

void write_timeline(OutputFile& file, const ReportContext& context) {
  const ReportData& data = context.data;
  Writer out(file);
  const long long pid = getpid();
  const std::int64_t origin = data.origin_ns;
  out << "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
  out << "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":";
  out.number(pid) << ",\"tid\":0,\"args\":{\"name\":";
  out.string(program_invocation_short_name) << "}}";

  for (const ThreadTrack& thread : data.threads) {
    track_name(out, pid, thread.tid, thread.name.c_str());
    for (std::size_t i = 0; i < thread.count; ++i) {
      const HostEvent& e = thread.events[i];
      std::int64_t start = std::int64_t(g_clock.to_ns(e.start)) - origin;
      std::int64_t end = std::int64_t(g_clock.to_ns(e.end)) - origin;
      char scratch[16];
      out << ",\n{\"name\":\"" << kFunctionNames[e.slot].data() << "\",\"cat\":\"api\",\"ph\":\"X\",\"pid\":";
      out.number(pid) << ",\"tid\":";
      out.number(thread.tid) << ",\"ts\":";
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

  // Where each thread's kept calls end: an enqueue after it was counted,
  // not kept, and gets no flow (it would start in no slice).
  std::unordered_map<pid_t, std::uint64_t> last_kept;
  for (const ThreadTrack& thread : data.threads)
    if (thread.count) last_kept[thread.tid] = thread.events[thread.count - 1].start;

  // Device commands, a track per queue, each with a flow from its enqueue
  // call: a start inside the call's slice, an end bound to the command's
  // enclosing slice ("bp":"e"), both at the slices' midpoints.
  long long flow = 0;
  for (const QueueTrack& queue : data.queues) {
    track_name(out, pid, kQueueTrackBase + queue.id, queue.name.c_str());
    for (const DeviceRecord& d : queue.commands) {
      const char* kernel = interned_name(d.name);
      const char* command = kFunctionNames[d.slot].data() + std::strlen("clEnqueue");
      out << ",\n{\"name\":";
      out.string(kernel ? kernel : command) << ",\"cat\":\"" << command << "\",\"ph\":\"X\",\"pid\":";
      out.number(pid) << ",\"tid\":";
      out.number(kQueueTrackBase + queue.id) << ",\"ts\":";
      out.micros(std::int64_t(d.start) + queue.offset_ns - origin) << ",\"dur\":";
      out.micros(std::int64_t(d.end) - std::int64_t(d.start)) << ",\"args\":{\"queued\":";
      out.micros(std::int64_t(d.queued) + queue.offset_ns - origin) << ",\"wait\":";
      out.micros(std::int64_t(d.start) - std::int64_t(d.queued)) << "}}";
      auto kept = last_kept.find(d.tid);
      if (kept == last_kept.end() || d.host_start > kept->second) continue;
      ++flow;
      std::int64_t host_mid = std::int64_t(g_clock.to_ns(d.host_start) + (g_clock.to_ns(d.host_end) - g_clock.to_ns(d.host_start)) / 2);
      std::int64_t device_mid = std::int64_t(d.start + (std::max(d.start, d.end) - d.start) / 2) + queue.offset_ns;
      out << ",\n{\"name\":\"enqueue\",\"cat\":\"flow\",\"ph\":\"s\",\"id\":";
      out.number(flow) << ",\"pid\":";
      out.number(pid) << ",\"tid\":";
      out.number(d.tid) << ",\"ts\":";
      out.micros(host_mid - origin) << "}";
      out << ",\n{\"name\":\"enqueue\",\"cat\":\"flow\",\"ph\":\"f\",\"bp\":\"e\",\"id\":";
      out.number(flow) << ",\"pid\":";
      out.number(pid) << ",\"tid\":";
      out.number(kQueueTrackBase + queue.id) << ",\"ts\":";
      out.micros(device_mid - origin) << "}";
    }
  }
  out << "\n],\"otherData\":{\"run_us\":";
  out.micros(data.run_ns) << ",\"host_calls_not_kept\":";
  out.number((long long)data.host_calls_not_kept) << "}}\n";
  if (data.host_calls_not_kept && context.to_log)
    M3D_LOG(kLogError, "timeline: %llu host calls past the limit of %lld a thread were counted, not kept (%stimeline_events)",
            (unsigned long long)data.host_calls_not_kept, g_settings.timeline_events, PROFILER_PROPERTY_PREFIX);
}

}  // namespace m3dtools
