// The Perfetto form's packets, by the field numbers of Perfetto's trace
// schema (protos/perfetto/trace/...): one packet sequence, its state cleared
// by each file's first packet; times on CLOCK_MONOTONIC, declared once in
// the sequence's defaults; names interned, each defined in the packet that
// first uses it in a file; small track uuids (the process's is 1), so that a
// slice's two packets take about 40 bytes.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "trace_perfetto_packets.h"
#include "trace_protobuf.h"
#include "trace_state.h"

namespace m3dtools {

namespace {

namespace pb = protobuf;
using namespace perfetto_fields;

std::uint64_t clock_ns(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// A name's interned entry, and the name's place in the table, when the
// packet is the first of this file to use it.
std::uint8_t* define(std::uint8_t* p, const TraceNames::Name& name) {
  std::uint8_t* entry = pb::begin(p, kInternedField[name.kind]);
  p = pb::put_uint(entry, kInternedIid, name.iid);
  p = pb::put_bytes(p, kInternedText, name.text, name.size);
  return pb::end(entry, p);
}


}  // namespace

void perfetto_header(TraceWriter::State& state) {
  state.room(kTracePacketMax * 4 + state.process_name_size);
  std::uint8_t* p = state.buffer + state.used;
  // The first packet clears the sequence's state and declares its clock:
  // every time in the file is CLOCK_MONOTONIC (BOOTTIME beside it, for
  // readers that place traces on that one).
  std::uint8_t* packet = pb::begin(p, kTracePacket);
  p = pb::put_uint(packet, kPacketSequenceId, kSequenceId);
  p = pb::put_uint(p, kPacketSequenceFlags, kStateCleared);
  std::uint8_t* defaults = pb::begin(p, kPacketDefaults);
  p = pb::put_uint(defaults, kDefaultsClockId, kClockMonotonic);
  p = pb::end(defaults, p);
  std::uint8_t* snapshot = pb::begin(p, kPacketClockSnapshot);
  std::uint8_t* clock = pb::begin(snapshot, kSnapshotClocks);
  p = pb::put_uint(clock, kClockId, kClockMonotonic);
  p = pb::put_uint(p, kClockTimestamp, clock_ns(CLOCK_MONOTONIC));
  p = pb::end(clock, p);
  clock = pb::begin(p, kSnapshotClocks);
  p = pb::put_uint(clock, kClockId, kClockBoottime);
  p = pb::put_uint(p, kClockTimestamp, clock_ns(CLOCK_BOOTTIME));
  p = pb::end(clock, p);
  p = pb::put_uint(p, kSnapshotPrimaryClock, kClockMonotonic);
  p = pb::end(snapshot, p);
  p = pb::end(packet, p);
  // The process's track, parent of the queues' tracks.
  packet = pb::begin(p, kTracePacket);
  p = sequence(packet);
  std::uint8_t* track = pb::begin(p, kPacketTrackDescriptor);
  p = pb::put_uint(track, kTrackUuid, kProcessUuid);
  std::uint8_t* process = pb::begin(p, kTrackProcess);
  p = pb::put_int(process, kProcessPid, state.options.pid);
  p = pb::put_bytes(p, kProcessName, state.process_name, state.process_name_size);
  p = pb::end(process, p);
  p = pb::end(track, p);
  p = pb::end(packet, p);
  state.used = std::size_t(p - state.buffer);
}

void perfetto_describe(TraceWriter::State& state, TraceTrack& track, int lane) {
  std::uint8_t* p = state.buffer + state.used;
  if (track.described != state.file_no) {
    track.described = state.file_no;
    std::uint8_t* packet = pb::begin(p, kTracePacket);
    p = sequence(packet);
    std::uint8_t* descriptor = pb::begin(p, kPacketTrackDescriptor);
    p = pb::put_uint(descriptor, kTrackUuid, track.uuid);
    if (track.thread) {
      std::uint8_t* thread = pb::begin(p, kTrackThread);
      p = pb::put_int(thread, kThreadPid, state.options.pid);
      p = pb::put_int(p, kThreadTid, track.tid);
      p = pb::put_bytes(p, kThreadName, track.name, track.name_size);
      p = pb::end(thread, p);
    } else {
      p = pb::put_uint(p, kTrackParent, kProcessUuid);
      p = pb::put_bytes(p, kTrackName, track.name, track.name_size);
    }
    p = pb::end(descriptor, p);
    p = pb::end(packet, p);
  }
  TraceLane& extra = track.lane(lane);
  if (lane > 0 && extra.described != state.file_no) {
    extra.described = state.file_no;
    // A lane of overlapping slices: a child of its track, "<track> #2", ...
    std::uint8_t* packet = pb::begin(p, kTracePacket);
    p = sequence(packet);
    std::uint8_t* descriptor = pb::begin(p, kPacketTrackDescriptor);
    p = pb::put_uint(descriptor, kTrackUuid, extra.uuid);
    p = pb::put_uint(p, kTrackParent, track.uuid);
    char suffix[8];
    int n = std::snprintf(suffix, sizeof suffix, " #%d", lane + 1);
    std::uint8_t* name = pb::begin(p, kTrackName);
    std::memcpy(name, track.name, track.name_size);
    std::memcpy(name + track.name_size, suffix, std::size_t(n));
    p = pb::end(name, name + track.name_size + n);
    p = pb::end(descriptor, p);
    p = pb::end(packet, p);
  }
  state.used = std::size_t(p - state.buffer);
}

namespace {

// A name's interning id, from the table; those new to this file are marked
// defined in it and listed in state.defined (see perfetto_begin). False
// when the table has no room for it.
bool resolve(TraceWriter::State& state, const char* key, TraceNames::Kind kind, std::uint64_t* iid) {
  std::int32_t found = state.names.find(key, kind);
  if (found < 0) return false;
  TraceNames::Name& name = state.names[found];
  *iid = name.iid;
  if (name.file != state.file_no) {
    name.file = state.file_no;
    state.defined[state.n_defined++] = found;
  }
  return true;
}

// A field written into a shape's fixed bytes (the fields after the front at
// most 13).
template <std::size_t N>
std::uint8_t put_fixed(std::uint8_t (&out)[N], std::size_t at, std::uint32_t field, std::uint64_t value,
                       bool with_value = true) {
  std::uint8_t scratch[N + 16] = {};
  std::memcpy(scratch, out, at);
  std::uint8_t* p = pb::put_tag(scratch + at, field, pb::varint);
  if (with_value) p = pb::put_varint(p, value);
  std::memcpy(out, scratch, N);
  return std::uint8_t(p - scratch);
}

}  // namespace

bool perfetto_begin(TraceWriter::State& state, TraceTrack& track, int lane, const TraceEvent& event,
                    const TraceArg* args) {
  // The event's names (its name, its category, each argument's key and
  // text) come from the table as its shape is made; those new to this file
  // are defined after the event, in the same packet, and marked so (the
  // caller unmarks them, by state.defined, if the packet is taken back).
  // The shape is kept for the events after it when it holds no name
  // defined here: a packet taken back never leaves one behind.
  state.n_defined = 0;
  std::uint64_t iid = 0;
  bool ok = true;
  std::uint8_t front[32] = {};
  std::memcpy(front, kBeginFront, sizeof kBeginFront);
  std::uint8_t front_size = sizeof kBeginFront;
  ok &= resolve(state, event.name, TraceNames::event_name, &iid);
  front_size = put_fixed(front, front_size, kEventNameIid, iid);
  if (event.category) {
    ok &= resolve(state, event.category, TraceNames::category, &iid);
    front_size = put_fixed(front, front_size, kEventCategoryIid, iid);
  }
  TraceShapeArg shaped[TraceWriter::kMaxArgs];
  for (int a = 0; a < event.n_args; ++a) {
    const TraceArg& arg = args[a];
    TraceShapeArg& out = shaped[a];
    out = TraceShapeArg{{},       arg.key,
                        nullptr,  0,
                        arg.kind, 0,
                        0,        arg.kind == TraceArg::Kind::hex || arg.kind == TraceArg::Kind::integer};
    ok &= resolve(state, arg.key ? arg.key : "", TraceNames::arg_key, &iid);
    out.size = put_fixed(out.bytes, 0, kAnnotationNameIid, iid);
    switch (arg.kind) {
      case TraceArg::Kind::text:
        out.text = arg.text;
        ok &= resolve(state, arg.text ? arg.text : "", TraceNames::arg_text, &iid);
        out.size = put_fixed(out.bytes, out.size, kAnnotationStringIid, iid);
        break;
      case TraceArg::Kind::hex: out.size = put_fixed(out.bytes, out.size, kAnnotationPointer, 0, false); break;
      default: out.size = put_fixed(out.bytes, out.size, kAnnotationInt, 0, false); break;
    }
  }
  if (!ok) {
    for (int d = 0; d < state.n_defined; ++d) state.names[state.defined[d]].file = 0;
    state.n_defined = 0;
    return false;
  }
  std::uint8_t* packet = state.buffer + state.used;
  std::uint8_t* p =
      put_perfetto_begin<false>(packet, front, front_size, shaped, event, args, track.lane(lane).uuid, state.origin);
  // A packet's fields may come in any order: a reader takes its interned
  // data before its event.
  if (state.n_defined) {
    std::uint8_t* interned = pb::begin(p, kPacketInternedData);
    p = interned;
    for (int d = 0; d < state.n_defined; ++d) p = define(p, state.names[state.defined[d]]);
    p = pb::end(interned, p);
  } else if (event.n_args <= kTraceShapeArgs) {
    TraceShape& shape = perfetto_new_shape(state, event);
    shape.name = event.name, shape.category = event.category;
    shape.file = state.file_no;
    shape.n_args = event.n_args;
    shape.front_size = front_size;
    std::memcpy(shape.front, front, sizeof front);
    std::copy(shaped, shaped + event.n_args, shape.args);
  }
  p = pb::end(packet + 2, p);
  state.used = std::size_t(p - state.buffer);
  return true;
}

}  // namespace m3dtools
