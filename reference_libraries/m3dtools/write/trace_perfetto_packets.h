// The field numbers of Perfetto's trace schema (protos/perfetto/trace/...)
// that the Perfetto form writes, its packets' common parts (one packet
// sequence, the process's track as the root of the track uuids), and the
// packet written most often, a slice's end, inline where the batch writes it.
#pragma once

#include <cstdint>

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
constexpr std::uint32_t kEventTrack = 11;       // track_uuid
constexpr std::uint32_t kEventFlow = 47;        // flow_ids (fixed64)
constexpr std::uint32_t kEventFlowEnd = 48;     // terminating_flow_ids (fixed64)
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

// The bytes every packet of the sequence after its first starts with.
inline std::uint8_t* sequence(std::uint8_t* p) {
  p = protobuf::put_uint(p, kPacketSequenceId, kSequenceId);
  return protobuf::put_uint(p, kPacketSequenceFlags, kNeedsState);
}


// Slices end at their times on the clock; none is before 0.
inline std::uint64_t packet_time(std::int64_t ns) { return ns < 0 ? 0 : std::uint64_t(ns); }

}  // namespace m3dtools::perfetto_fields

namespace m3dtools {

// An end's packet: framing 2, time 1 + varint, sequence id 2, flags 2, the
// event's framing 2, its type 2, its track 1 + varint.
inline std::size_t perfetto_end_size(std::uint64_t uuid, std::int64_t ts) {
  return 12 + protobuf::varint_size(perfetto_fields::packet_time(ts)) + protobuf::varint_size(uuid);
}

inline void perfetto_end(TraceWriter::State& state, std::uint64_t uuid, std::int64_t ts) {
  using namespace perfetto_fields;
  namespace pb = protobuf;
  if (!state.room(kTracePacketMax)) return;
  std::uint8_t* p = state.buffer + state.used;
  std::uint8_t* packet = pb::begin(p, kTracePacket);
  p = pb::put_uint(packet, kPacketTimestamp, packet_time(ts));
  p = sequence(p);
  std::uint8_t* te = pb::begin(p, kPacketTrackEvent);
  p = pb::put_uint(te, kEventType, kSliceEnd);
  p = pb::put_uint(p, kEventTrack, uuid);
  // Both lengths are below 128: each took its one byte.
  te[-1] = std::uint8_t(p - te);
  packet[-1] = std::uint8_t(p - packet);
  state.used = std::size_t(p - state.buffer);
}

}  // namespace m3dtools
#pragma GCC visibility pop
