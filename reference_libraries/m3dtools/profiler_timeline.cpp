// The timeline in the Chrome Trace Event Format ("timeline.json", which
// Perfetto and chrome://tracing open): host calls as complete events on
// their thread's track, device commands on a track per queue, a flow from
// each enqueue call to its command, all on the host's CLOCK_MONOTONIC, in
// microseconds from the start of the run. Written through one buffer, and a
// run can hold millions of events, so writing one
// is copying and integer formatting: every text an event repeats (its
// function's or kernel's name, escaped once, its track's pid and tid) is
// made once, before the events.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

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
  Writer& operator<<(const char* text) { return bytes(text, std::strlen(text)); }
  Writer& operator<<(const std::string& text) { return bytes(text.data(), text.size()); }
  Writer& bytes(const char* text, std::size_t n) {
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
    if (value < 0) buffer_[used_++] = '-';
    put_decimal(value < 0 ? 0 - std::uint64_t(value) : std::uint64_t(value));
    return *this;
  }
  Writer& hex(std::uintptr_t value) {
    room(24);
    std::memcpy(buffer_ + used_, "\"0x", 3);
    int digits = (64 - __builtin_clzll(std::uint64_t(value) | 1) + 3) / 4;
    char* p = buffer_ + used_ + 3 + digits;
    *p = '"';
    used_ = std::size_t(p + 1 - buffer_);
    for (; digits > 0; --digits, value >>= 4) *--p = "0123456789abcdef"[value & 15];
    return *this;
  }
  // Nanoseconds as microseconds with three decimals: exact.
  Writer& micros(std::int64_t ns) {
    room(32);
    std::uint64_t magnitude = std::uint64_t(ns);
    if (ns < 0) buffer_[used_++] = '-', magnitude = 0 - magnitude;
    put_decimal(magnitude / 1000);
    unsigned fraction = unsigned(magnitude % 1000);
    buffer_[used_] = '.';
    buffer_[used_ + 1] = char('0' + fraction / 100);
    std::memcpy(buffer_ + used_ + 2, &kDigitPairs[2 * (fraction % 100)], 2);
    used_ += 4;
    return *this;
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
  // "00" to "99", so that a number takes one division for two digits.
  static constexpr char kDigitPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // At most 20 digits, with room made by the caller; their count from the
  // number's bits (log10(2) is about 1233 / 4096).
  void put_decimal(std::uint64_t value) {
    static constexpr std::uint64_t kPowers[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                                  10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                                  100000000000ull, 1000000000000ull, 10000000000000ull,
                                                  100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                                  100000000000000000ull, 1000000000000000000ull,
                                                  10000000000000000000ull};
    int guess = (64 - __builtin_clzll(value | 1)) * 1233 >> 12;  // the digits, or one more
    int digits = guess + 1 - (value < kPowers[guess]);
    if (digits == 0) digits = 1;  // 0
    char* end = buffer_ + used_ + digits;
    char* p = end;
    while (value >= 100) {
      p -= 2;
      std::memcpy(p, &kDigitPairs[2 * (value % 100)], 2);
      value /= 100;
    }
    if (value >= 10) {
      p -= 2;
      std::memcpy(p, &kDigitPairs[2 * value], 2);
    } else {
      *--p = char('0' + value);
    }
    used_ = std::size_t(end - buffer_);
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

// A name as the JSON string the timeline writes for it.
std::string json_text(const char* name) {
  constexpr std::size_t kLongest = 4096;
  std::size_t size = utf8_cut(name, strnlen(name, kLongest + 1), kLongest);
  std::string text(json_string_max(size), '\0');
  text.resize(json_string(text.data(), name, size));
  return text;
}

// The texts events repeat, each made on first use and kept for the writing.
class Texts {
 public:
  explicit Texts(long long pid) : pid_(std::to_string(pid)) {}

  // The track that the heads below are for: a thread's or a queue's.
  void start_track(long long tid) {
    track_ = std::to_string(tid);
    for (std::string& head : host_heads_) head.clear();
    device_heads_.clear();
    last_device_key_ = ~0u;
  }
  // ,\n{"name":"<function>","cat":"api","ph":"X","pid":<pid>,"tid":<tid>,"ts":
  const std::string& host_head(std::uint16_t slot) {
    std::string& text = host_heads_[slot];
    if (text.empty())
      text = ",\n{\"name\":\"" + std::string(kFunctionNames[slot]) + "\",\"cat\":\"api\",\"ph\":\"X\",\"pid\":" + pid_ +
             ",\"tid\":" + track_ + ",\"ts\":";
    return text;
  }
  // ,"args":{"result":"<error name>" (a run's calls mostly share one)
  const std::string& result(cl_int code) {
    if (code != result_code_ || result_.empty()) {
      char scratch[16];
      result_ = std::string(",\"args\":{\"result\":\"") + error_name(code, scratch) + '"';
      result_code_ = code;
    }
    return result_;
  }
  // ,"pid":<pid>,"tid":<tid>,"ts": for a flow's start on a host thread (a
  // queue's commands mostly come from the thread before)
  const std::string& flow_track(pid_t tid) {
    if (tid != flow_tid_ || flow_track_.empty()) {
      flow_track_ = ",\"pid\":" + pid_ + ",\"tid\":" + std::to_string(tid) + ",\"ts\":";
      flow_tid_ = tid;
    }
    return flow_track_;
  }
  // ,"kernel":<name> for an interned kernel name; nothing for none
  const std::string& kernel_argument(std::uint16_t name) {
    const char* kernel = interned_name(name);
    if (!kernel) return none_;
    if (kernels_.size() <= name) kernels_.resize(std::size_t(name) + 1);
    std::string& text = kernels_[name];
    if (text.empty()) text = ",\"kernel\":" + json_text(kernel);
    return text;
  }
  // ,\n{"name":<kernel or command>,"cat":"<command>","ph":"X","pid":<pid>,"tid":<tid>,"ts":
  // (a queue's commands mostly repeat the one before)
  const std::string& device_head(std::uint16_t slot, std::uint16_t name) {
    std::uint32_t key = std::uint32_t(name) << 16 | slot;
    if (key == last_device_key_) return *last_device_head_;
    std::string& text = device_heads_[key];
    if (text.empty()) {
      const char* kernel = interned_name(name);
      const char* command = kFunctionNames[slot].data() + std::strlen("clEnqueue");
      text = ",\n{\"name\":" + json_text(kernel ? kernel : command) + ",\"cat\":\"" + command +
             "\",\"ph\":\"X\",\"pid\":" + pid_ + ",\"tid\":" + track_ + ",\"ts\":";
    }
    last_device_key_ = key, last_device_head_ = &text;
    return text;
  }

 private:
  std::string pid_, track_, none_, result_, flow_track_;
  pid_t flow_tid_ = 0;
  std::uint32_t last_device_key_ = ~0u;
  const std::string* last_device_head_ = nullptr;  // the map's nodes stay put
  cl_int result_code_ = 0;
  std::string host_heads_[kSlots];
  std::vector<std::string> kernels_;
  std::unordered_map<std::uint32_t, std::string> device_heads_;
};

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

  Texts texts(pid);
  for (const ThreadTrack& thread : data.threads) {
    track_name(out, pid, thread.tid, thread.name.c_str());
    texts.start_track(thread.tid);
    for (std::size_t i = 0; i < thread.count; ++i) {
      const HostEvent& e = thread.event(i);
      std::int64_t start = std::int64_t(g_clock.to_ns(e.start)) - origin;
      std::int64_t end = std::int64_t(g_clock.to_ns(e.end)) - origin;
      out << texts.host_head(e.slot);
      out.micros(start) << ",\"dur\":";
      out.micros(end - start) << texts.result(e.result);
      const std::uintptr_t words[2] = {e.arg0, e.arg1};
      for (int a = 0; a < 2; ++a) {
        if (kKeyKinds[e.slot][a] == kKeyNone) continue;
        out << (a ? ",\"arg1\":" : ",\"arg0\":");
        if (kKeyKinds[e.slot][a] == kKeyHex) out.hex(words[a]);
        else out.number((long long)words[a]);
      }
      out << texts.kernel_argument(e.name) << "}}";
    }
  }

  // Where each thread's kept calls end: an enqueue after it was counted,
  // not kept, and gets no flow (it would start in no slice).
  std::unordered_map<pid_t, std::uint64_t> last_kept;
  for (const ThreadTrack& thread : data.threads)
    if (thread.count) last_kept[thread.tid] = thread.event(thread.count - 1).start;

  // Device commands, a track per queue, each with a flow from its enqueue
  // call: a start inside the call's slice, an end bound to the command's
  // enclosing slice ("bp":"e"), both at the slices' midpoints.
  long long flow = 0;
  for (const QueueTrack& queue : data.queues) {
    track_name(out, pid, kQueueTrackBase + queue.id, queue.name.c_str());
    texts.start_track(kQueueTrackBase + queue.id);
    const std::string flow_end = ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(kQueueTrackBase + queue.id) + ",\"ts\":";
    for (const DeviceRecord& d : queue.commands) {
      out << texts.device_head(d.slot, d.name);
      out.micros(std::int64_t(d.start) + queue.offset_ns - origin) << ",\"dur\":";
      out.micros(std::int64_t(d.end) - std::int64_t(d.start)) << ",\"args\":{\"queued\":";
      out.micros(std::int64_t(d.queued) + queue.offset_ns - origin) << ",\"wait\":";
      out.micros(std::int64_t(d.start) - std::int64_t(d.queued)) << "}}";
      auto kept = last_kept.find(d.tid);
      if (kept == last_kept.end() || d.host_start > kept->second) continue;
      ++flow;
      const std::uint64_t host_start = g_clock.to_ns(d.host_start);
      std::int64_t host_mid = std::int64_t(host_start + (g_clock.to_ns(d.host_end) - host_start) / 2);
      std::int64_t device_mid = std::int64_t(d.start + (std::max(d.start, d.end) - d.start) / 2) + queue.offset_ns;
      out << ",\n{\"name\":\"enqueue\",\"cat\":\"flow\",\"ph\":\"s\",\"id\":";
      out.number(flow) << texts.flow_track(d.tid);
      out.micros(host_mid - origin) << "}";
      out << ",\n{\"name\":\"enqueue\",\"cat\":\"flow\",\"ph\":\"f\",\"bp\":\"e\",\"id\":";
      out.number(flow) << flow_end;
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
