// The JSON form (the Chrome trace event format's array form, which
// Perfetto's UI opens), streamed: "[" when a file starts, each event as it
// comes, "]" when the file ends (readers take a file without it, as a killed
// process leaves it). Slices are complete events ("X") with times in
// microseconds from the origin, three decimals; a track is named by a
// metadata event ("M") before its first event in each file; a flow is a
// start ("s") in its enqueue call and an end ("f") bound to its command,
// and both slices carry the flow's number as args.id. Readers order the
// events themselves, so they are written as they come, without lanes.
#include <cstring>

#include "trace_state.h"

namespace m3dtools {

namespace {

using State = TraceWriter::State;

char* put(char* p, const char* text, std::size_t size) {
  std::memcpy(p, text, size);
  return p + size;
}
template <std::size_t N>
char* put(char* p, const char (&text)[N]) {
  return put(p, text, N - 1);
}

// "00" to "99", so that a number takes one division for two digits.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* put_decimal(char* p, std::uint64_t value) {
  static constexpr std::uint64_t kPowers[20] = {1ull,
                                                10ull,
                                                100ull,
                                                1000ull,
                                                10000ull,
                                                100000ull,
                                                1000000ull,
                                                10000000ull,
                                                100000000ull,
                                                1000000000ull,
                                                10000000000ull,
                                                100000000000ull,
                                                1000000000000ull,
                                                10000000000000ull,
                                                100000000000000ull,
                                                1000000000000000ull,
                                                10000000000000000ull,
                                                100000000000000000ull,
                                                1000000000000000000ull,
                                                10000000000000000000ull};
  // The digits' count from the number's bits (log10(2) is about 1233 / 4096),
  // then the digits from the last, two at a time.
  int guess = (64 - __builtin_clzll(value | 1)) * 1233 >> 12;
  int digits = guess + 1 - (value < kPowers[guess]);
  char* end = p + (digits ? digits : 1);
  char* d = end;
  while (value >= 100) {
    d -= 2;
    std::memcpy(d, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (value >= 10) {
    d -= 2;
    std::memcpy(d, &kDigitPairs[2 * value], 2);
  } else {
    *--d = char('0' + value);
  }
  return end;
}

char* put_integer(char* p, std::int64_t value) {
  if (value < 0) *p++ = '-';
  return put_decimal(p, value < 0 ? 0 - std::uint64_t(value) : std::uint64_t(value));
}

// Nanoseconds as microseconds with three decimals: exact.
char* put_micros(char* p, std::int64_t ns) {
  std::uint64_t magnitude = std::uint64_t(ns);
  if (ns < 0) *p++ = '-', magnitude = 0 - magnitude;
  p = put_decimal(p, magnitude / 1000);
  unsigned fraction = unsigned(magnitude % 1000);
  p[0] = '.';
  p[1] = char('0' + fraction / 100);
  std::memcpy(p + 2, &kDigitPairs[2 * (fraction % 100)], 2);
  return p + 4;
}

// Eight hex digits of a 32-bit value, the first in the lowest byte: its
// nibbles spread a byte each (halving three times), each made a digit.
std::uint64_t hex_digits(std::uint32_t value) {
  std::uint64_t x = value;
  x = (x | x << 16) & 0x0000ffff0000ffffull;
  x = (x | x << 8) & 0x00ff00ff00ff00ffull;
  x = (x | x << 4) & 0x0f0f0f0f0f0f0f0full;  // the first digit in the highest byte
  const std::uint64_t letters = (x + 0x0606060606060606ull) >> 4 & 0x0101010101010101ull;  // 1 where 10-15
  return __builtin_bswap64(x + 0x3030303030303030ull + letters * ('a' - '0' - 10));
}

char* put_hex(char* p, std::uint64_t value) {
  p = put(p, "\"0x");
  const int digits = (64 - __builtin_clzll(value | 1) + 3) / 4;
  char text[32];
  const std::uint64_t high = hex_digits(std::uint32_t(value >> 32)), low = hex_digits(std::uint32_t(value));
  std::memcpy(text, &high, 8);
  std::memcpy(text + 8, &low, 8);
  std::memcpy(p, text + 16 - digits, 16);  // the buffer has room past the event
  p += digits;
  *p++ = '"';
  return p;
}

char* put_name(char* p, const TraceNames::Name& name) { return put(p, name.text, name.size); }

// A flow's end of either kind, at `ts` in its slice.
char* put_flow(char* p, const TraceTrack& track, const char* phase, std::size_t phase_size, std::uint64_t id,
               std::int64_t ts) {
  p = put(p, ",\n{\"name\":\"enqueue\",\"cat\":\"flow\",\"ph\":");
  p = put(p, phase, phase_size);
  p = put(p, ",\"id\":");
  p = put_decimal(p, id);
  p = put(p, track.ids, track.ids_size);
  p = put(p, ",\"ts\":");
  p = put_micros(p, ts);
  *p++ = '}';
  return p;
}

constexpr std::size_t kEventMax = 1024;  // an event, its track's name event and its flows, besides names and arguments
constexpr std::size_t kArgMax = 40;      // an argument's value and punctuation

}  // namespace

void json_header(State& state) {
  state.room(kEventMax + state.process_name_size);
  char* p = reinterpret_cast<char*>(state.buffer + state.used);
  p = put(p, "[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":");
  p = put_integer(p, state.options.pid);
  p = put(p, ",\"tid\":0,\"args\":{\"name\":");
  p = put(p, state.process_name, state.process_name_size);
  p = put(p, "}}");
  state.used = std::size_t(reinterpret_cast<std::uint8_t*>(p) - state.buffer);
  state.reserved = 3;  // "\n]\n"
}

void json_end_file(State& state) {
  if (!state.room(3)) return;
  std::memcpy(state.buffer + state.used, "\n]\n", 3);
  state.used += 3;
}

void json_event(State& state, TraceTrack& track, const TraceEvent& event, const TraceArg* args) {
  TraceNames& names = state.names;
  // JSON has no interning: the table keeps each name's escaped text, one
  // kind for all.
  std::int32_t found[2 + 2 * TraceWriter::kMaxArgs];
  int n = 0;
  std::size_t bound = kEventMax + track.name_size + event.n_args * kArgMax;
  // A launch's names are mostly those of the launch before on its track;
  // a thread's calls take turns (an enqueue, a release), so its events'
  // names are kept by their address.
  auto find = [&](TraceNameMemo& memo, const char* key) {
    if (memo.key != key) {
      std::int32_t index = names.find(key, TraceNames::event_name);
      if (index < 0) return std::int32_t(-1);
      memo = TraceNameMemo{key, index};
    }
    return memo.index;
  };
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(event.name);
  found[n] = find(track.json->name_memo[(address ^ address >> 5) % kTraceNameMemos], event.name), ++n;
  if (event.category) found[n] = find(track.json->memo[n], event.category), ++n;
  for (int a = 0; a < event.n_args; ++a) {
    found[n] = find(track.json->memo[n], args[a].key ? args[a].key : ""), ++n;
    if (args[a].kind == TraceArg::Kind::text)
      found[n] = find(track.json->memo[n], args[a].text ? args[a].text : ""), ++n;
  }
  for (int i = 0; i < n; ++i) {
    if (found[i] < 0) {
      ++state.stats.dropped;
      return;
    }
    bound += names[found[i]].size;
  }

  for (;;) {
    if (state.stopped || !state.room(bound)) break;
    const std::size_t start = state.used;
    char* p = reinterpret_cast<char*>(state.buffer + state.used);
    if (track.described != state.file_no) {
      p = put(p, ",\n{\"name\":\"thread_name\",\"ph\":\"M\"");
      p = put(p, track.ids, track.ids_size);
      p = put(p, ",\"args\":{\"name\":");
      p = put(p, track.name, track.name_size);
      p = put(p, "}}");
    }
    int at = 0;
    p = put(p, ",\n{\"name\":");
    p = put_name(p, names[found[at++]]);
    if (event.category) {
      p = put(p, ",\"cat\":");
      p = put_name(p, names[found[at++]]);
    }
    p = event.instant ? put(p, ",\"ph\":\"i\",\"s\":\"t\"") : put(p, ",\"ph\":\"X\"");
    p = put(p, track.ids, track.ids_size);
    p = put(p, ",\"ts\":");
    p = put_micros(p, event.begin - state.origin);
    if (!event.instant) {
      p = put(p, ",\"dur\":");
      p = put_micros(p, event.end - event.begin);
    }
    if (event.n_args || event.flow_in || event.flow_out) {
      char separator = '{';
      p = put(p, ",\"args\":");
      for (int a = 0; a < event.n_args; ++a) {
        *p++ = separator, separator = ',';
        p = put_name(p, names[found[at++]]);
        *p++ = ':';
        switch (args[a].kind) {
          case TraceArg::Kind::integer: p = put_integer(p, args[a].value); break;
          case TraceArg::Kind::hex: p = put_hex(p, std::uint64_t(args[a].value)); break;
          case TraceArg::Kind::text: p = put_name(p, names[found[at++]]); break;
          case TraceArg::Kind::duration: p = put_micros(p, args[a].value); break;
          case TraceArg::Kind::time: p = put_micros(p, args[a].value - state.origin); break;
        }
      }
      // The flow's number pairs the enqueue call with its command.
      if (event.flow_in) {
        *p++ = separator, separator = ',';
        p = put(p, "\"id\":");
        p = put_decimal(p, event.flow_in);
      }
      if (event.flow_out) {
        *p++ = separator, separator = ',';
        p = event.flow_in ? put(p, "\"next_id\":") : put(p, "\"id\":");
        p = put_decimal(p, event.flow_out);
      }
      *p++ = '}';
    }
    *p++ = '}';
    // A flow starts where its enqueue call does and ends in the middle of
    // its command: a command may start before its call returns (a slow
    // call, a short kernel), never before the call began.
    const std::int64_t middle = event.begin + (event.end - event.begin) / 2 - state.origin;
    if (event.flow_out) p = put_flow(p, track, "\"s\"", 3, event.flow_out, event.begin - state.origin);
    if (event.flow_in) p = put_flow(p, track, "\"f\",\"bp\":\"e\"", 12, event.flow_in, middle);
    state.used = std::size_t(reinterpret_cast<std::uint8_t*>(p) - state.buffer);
    if (state.over_limit()) {
      state.used = start;
      if (state.next_file()) continue;
      break;
    }
    track.described = state.file_no;
    state.count(event.instant);
    return;
  }
  ++state.stats.dropped;
}

}  // namespace m3dtools
