// The field numbers of Perfetto's trace schema (protos/perfetto/trace/...)
// that the Perfetto form writes, its packets' common parts (one packet
// sequence, the process's track as the root of the track uuids), and the
// packets written most often, inline where the events are placed: a
// slice's begin (from its shape, trace_state.h) and its end.
#pragma once

#include <cstdint>
#include <cstring>

#include "trace_names.h"
#include "trace_protobuf.h"
#include "trace_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools::perfetto_fields {

// Trace (trace.proto)
constexpr std::uint32_t kTracePacket = 1;
// TracePacket (trace_packet.proto)
constexpr std::uint32_t kPacketTimestamp = 8;
constexpr std::uint32_t kPacketSequenceId = 10;  // trusted_packet_sequence_id
constexpr std::uint32_t kPacketTrackEvent = 11;
constexpr std::uint32_t kPacketInternedData = 12;
constexpr std::uint32_t kPacketSequenceFlags = 13;
constexpr std::uint32_t kPacketClockSnapshot = 6;
constexpr std::uint32_t kPacketDefaults = 59;  // trace_packet_defaults
constexpr std::uint32_t kPacketTrackDescriptor = 60;
constexpr std::uint64_t kStateCleared = 1;  // SEQ_INCREMENTAL_STATE_CLEARED
constexpr std::uint64_t kNeedsState = 2;    // SEQ_NEEDS_INCREMENTAL_STATE
// TracePacketDefaults (trace_packet_defaults.proto)
constexpr std::uint32_t kDefaultsClockId = 58;  // timestamp_clock_id
// ClockSnapshot (clock_snapshot.proto), BuiltinClock (builtin_clock.proto)
constexpr std::uint32_t kSnapshotClocks = 1;
constexpr std::uint32_t kSnapshotPrimaryClock = 2;
constexpr std::uint32_t kClockId = 1;
constexpr std::uint32_t kClockTimestamp = 2;
constexpr std::uint64_t kClockMonotonic = 3;
constexpr std::uint64_t kClockBoottime = 6;
// TrackDescriptor, ProcessDescriptor, ThreadDescriptor
constexpr std::uint32_t kTrackUuid = 1;
constexpr std::uint32_t kTrackName = 2;
constexpr std::uint32_t kTrackProcess = 3;
constexpr std::uint32_t kTrackThread = 4;
constexpr std::uint32_t kTrackParent = 5;  // parent_uuid
constexpr std::uint32_t kProcessPid = 1;
constexpr std::uint32_t kProcessName = 6;
constexpr std::uint32_t kThreadPid = 1;
constexpr std::uint32_t kThreadTid = 2;
constexpr std::uint32_t kThreadName = 5;
// TrackEvent (track_event.proto)
constexpr std::uint32_t kEventCategoryIid = 3;  // category_iids
constexpr std::uint32_t kEventAnnotation = 4;   // debug_annotations
constexpr std::uint32_t kEventType = 9;
constexpr std::uint32_t kEventNameIid = 10;
constexpr std::uint32_t kEventTrack = 11;    // track_uuid
constexpr std::uint32_t kEventFlow = 47;     // flow_ids (fixed64)
constexpr std::uint32_t kEventFlowEnd = 48;  // terminating_flow_ids (fixed64)
constexpr std::uint64_t kSliceBegin = 1, kSliceEnd = 2, kInstant = 3;
// DebugAnnotation (debug_annotation.proto)
constexpr std::uint32_t kAnnotationNameIid = 1;
constexpr std::uint32_t kAnnotationInt = 4;
constexpr std::uint32_t kAnnotationPointer = 7;
constexpr std::uint32_t kAnnotationStringIid = 17;
// InternedData (interned_data.proto), by TraceNames::Kind; each entry
// (EventName, EventCategory, DebugAnnotationName, InternedString) is
// {iid = 1, name or str = 2}.
constexpr std::uint32_t kInternedField[TraceNames::kKinds] = {
    2,   // event_names
    1,   // event_categories
    3,   // debug_annotation_names
    29,  // debug_annotation_string_values
};
constexpr std::uint32_t kInternedIid = 1;
constexpr std::uint32_t kInternedText = 2;

constexpr std::uint64_t kSequenceId = 1;
constexpr std::uint64_t kProcessUuid = 1;

// The bytes every packet of the sequence after its first carries: its id
// and its flags, as written (each field and value one byte).
constexpr std::uint32_t kSequenceBytes = 0x02680150;  // 50 01 68 02, little-endian
static_assert(kPacketSequenceId << 3 == 0x50 && kPacketSequenceFlags << 3 == 0x68 && kNeedsState == 2);
inline std::uint8_t* sequence(std::uint8_t* p) {
  std::memcpy(p, &kSequenceBytes, 4);
  return p + 4;
}

// Slices end at their times on the clock; none is before 0.
inline std::uint64_t packet_time(std::int64_t ns) { return ns < 0 ? 0 : std::uint64_t(ns); }

}  // namespace m3dtools::perfetto_fields

namespace m3dtools {

// An end's packet: framing 2, sequence id and flags 4, the event's framing
// 2, its type 2, its track 1 + varint, its time 1 + varint.
inline std::size_t perfetto_end_size(std::uint64_t uuid, std::int64_t ts) {
  return 12 + protobuf::varint_size(perfetto_fields::packet_time(ts)) + protobuf::varint_size(uuid);
}
inline constexpr std::size_t kTraceEndMax = 12 + 10 + 10;

// Writes an end's packet at p (room made by the caller: kTraceEndMax and 8
// bytes past it); returns its end. The time goes last, so that a lane with
// a small uuid (all but the rarest) writes all else as two constant words.
[[gnu::always_inline]] inline std::uint8_t* put_perfetto_end(std::uint8_t* p, std::uint64_t uuid, std::int64_t ts) {
  using namespace perfetto_fields;
  namespace pb = protobuf;
  std::uint8_t* q;
  if (uuid < 0x80) {
    // 0a LL 50 01 68 02 5a 04 | 48 02 58 uu 40
    constexpr std::uint64_t kFront = 0x045a02680150000aull;
    const std::uint64_t back = 0x4000580248ull | uuid << 24;
    std::memcpy(p, &kFront, 8);
    std::memcpy(p + 8, &back, 8);
    q = pb::put_varint_wide(p + 13, packet_time(ts));
  } else {
    p[0] = std::uint8_t(kTracePacket << 3 | pb::delimited);
    q = sequence(p + 2);
    std::uint8_t* te = pb::begin(q, kPacketTrackEvent);
    q = pb::put_uint(te, kEventType, kSliceEnd);
    q = pb::put_uint(q, kEventTrack, uuid);
    te[-1] = std::uint8_t(q - te);
    q = pb::put_uint(q, kPacketTimestamp, packet_time(ts));
  }
  p[1] = std::uint8_t(q - p - 2);  // below 128: at most 30 bytes
  return q;
}

inline void perfetto_end(TraceWriter::State& state, std::uint64_t uuid, std::int64_t ts) {
  if (!state.room(kTraceEndMax + 8)) return;
  state.used = std::size_t(put_perfetto_end(state.buffer + state.used, uuid, ts) - state.buffer);
}

// A begin (or instant) packet's first bytes, as a shape keeps them for a
// track uuid below 128: the packet's tag (its length after it), sequence
// id and flags, the event's tag (its length after it), its type, its
// track: 0a LL 50 01 68 02 5a LL 48 tt 58 uu, then the name's and the
// category's iids.
inline constexpr std::uint8_t kBeginFront[12] = {0x0a, 0, 0x50, 0x01, 0x68, 0x02, 0x5a, 0, 0x48, 0x01, 0x58, 0};
inline constexpr std::size_t kBeginType = 9, kBeginTrack = 11;

// Writes the packet of a begin or an instant at p from the event's shape
// (its first bytes, its arguments' fixed bytes), up to its time; returns
// the end of what is written (its interned data may follow before the
// caller ends the packet at p + 2). Room made by the caller:
// perfetto_shaped_max, which counts the bytes that its wide stores write
// past the packet.
inline constexpr std::size_t perfetto_shaped_max(int n_args) { return 96 + std::size_t(n_args) * 32; }
template <bool kCheck>
[[gnu::always_inline]] inline std::uint8_t* put_perfetto_begin(std::uint8_t* p, const std::uint8_t* front,
                                                               std::size_t front_size, TraceShapeArg* shaped,
                                                               const TraceEvent& event, const TraceArg* args,
                                                               std::uint64_t uuid, std::int64_t origin) {
  using namespace perfetto_fields;
  namespace pb = protobuf;
  // Every byte store may alias what is read: all is read first.
  const int n_args = event.n_args;
  const std::uint64_t flow_out = event.flow_out, flow_in = event.flow_in;
  const std::uint64_t time = packet_time(event.begin);
  const std::uint8_t type = event.instant ? kInstant : kSliceBegin;
  std::memcpy(p, front, 32);
  p[kBeginType] = type;
  std::uint8_t* te = p + 8;
  if (uuid < 0x80) [[likely]] {
    p[kBeginTrack] = std::uint8_t(uuid);
    p += front_size;
  } else {
    std::uint8_t* q = pb::put_varint(p + kBeginTrack, uuid);
    std::memcpy(q, front + sizeof kBeginFront, 16);
    p = q + front_size - sizeof kBeginFront;
  }
  if (flow_out) p = pb::put_fixed64(p, kEventFlow, flow_out);
  if (flow_in) p = pb::put_fixed64(p, kEventFlowEnd, flow_in);
  for (int a = 0; a < n_args; ++a) {
    TraceShapeArg& arg = shaped[a];
    const TraceArg::Kind kind = arg.kind;
    if (kCheck &&
        (arg.key != args[a].key || kind != args[a].kind || (kind == TraceArg::Kind::text && arg.text != args[a].text)))
      return nullptr;
    const std::size_t size = arg.size, full = arg.full;
    const std::uint64_t last = arg.last;
    const bool keeps_last = arg.keeps_last;
    const std::uint64_t value = std::uint64_t(args[a].value) - std::uint64_t(kind == TraceArg::Kind::time ? origin : 0);
    std::uint64_t bytes[3];
    std::memcpy(bytes, arg.bytes, sizeof bytes);
    p[0] = std::uint8_t(kEventAnnotation << 3 | pb::delimited);
    std::memcpy(p + 2, bytes, sizeof bytes);
    std::uint8_t* end = p + 2 + size;
    if (kind != TraceArg::Kind::text) {
      if (full && value == last) {
        end = p + 2 + full;
      } else {
        end = pb::put_varint(end, value);
        if (keeps_last) {
          arg.last = value, arg.full = std::uint8_t(end - p - 2);
          std::memcpy(arg.bytes + size, p + 2 + size, 16);
        }
      }
    }
    p[1] = std::uint8_t(end - p - 2);  // at most 18 bytes
    p = end;
  }
  p = pb::end(te, p);
  *p = std::uint8_t(kPacketTimestamp << 3);
  return pb::put_varint_wide(p + 1, time);
}

// A shape's first place in the table, by the event's name and category;
// it is at one of kTraceShapeProbes places from there.
inline constexpr std::uint32_t kTraceShapeProbes = 4;
inline std::uint32_t perfetto_shape_slot(const TraceEvent& event) {
  const std::uint64_t h =
      reinterpret_cast<std::uintptr_t>(event.name) * 31 + reinterpret_cast<std::uintptr_t>(event.category);
  return std::uint32_t((h * 0x9e3779b97f4a7c15ull) >> 32);
}

// The event's begin (or instant) packet at p on the lane with `uuid`, from
// the shape it had before in this file (room made by the caller:
// perfetto_shaped_max); returns its end, or null when it has none.
[[gnu::always_inline]] inline std::uint8_t* put_perfetto_shaped(TraceWriter::State& state, std::uint8_t* p,
                                                                const TraceEvent& event, const TraceArg* args,
                                                                std::uint64_t uuid) {
  namespace pb = protobuf;
  const std::uint32_t slot = perfetto_shape_slot(event);
  for (std::uint32_t probe = 0; probe < kTraceShapeProbes; ++probe) {
    TraceShape& shape = state.shapes[(slot + probe) & (kTraceShapes - 1)];
    if (shape.name != event.name || shape.category != event.category || shape.file != state.file_no ||
        shape.n_args != event.n_args)
      continue;
    if (std::uint8_t* end =
            put_perfetto_begin<true>(p, shape.front, shape.front_size, shape.args, event, args, uuid, state.origin))
      return pb::end(p + 2, end);
  }
  return nullptr;
}

// Where a new shape for the event goes: a place of its probes whose shape
// is of an earlier file, else one of them in turn.
inline TraceShape& perfetto_new_shape(TraceWriter::State& state, const TraceEvent& event) {
  const std::uint32_t slot = perfetto_shape_slot(event);
  for (std::uint32_t probe = 0; probe < kTraceShapeProbes; ++probe) {
    TraceShape& shape = state.shapes[(slot + probe) & (kTraceShapes - 1)];
    if (shape.file != state.file_no) return shape;
  }
  return state.shapes[(slot + state.shape_turn++ % kTraceShapeProbes) & (kTraceShapes - 1)];
}

}  // namespace m3dtools
#pragma GCC visibility pop
