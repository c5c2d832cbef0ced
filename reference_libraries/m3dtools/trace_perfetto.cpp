// The Perfetto form's packets, by the field numbers of Perfetto's trace
// schema (protos/perfetto/trace/...): one packet sequence, its state cleared
// by each file's first packet; times on CLOCK_MONOTONIC, declared once in
// the sequence's defaults; names interned, each defined in the packet that
// first uses it in a file; small track uuids (the process's is 1), so that a
// slice's two packets take about 40 bytes.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "trace_protobuf.h"
#include "trace_state.h"

namespace m3dtools {

namespace {

namespace pb = protobuf;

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
std::uint8_t* sequence(std::uint8_t* p) {
  p = pb::put_uint(p, kPacketSequenceId, kSequenceId);
  return pb::put_uint(p, kPacketSequenceFlags, kNeedsState);
}

std::uint64_t clock_ns(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// Slices end at their times on the clock; none is before 0.
std::uint64_t packet_time(std::int64_t ns) { return ns < 0 ? 0 : std::uint64_t(ns); }

// A name's interned entry, and the name's place in the table, when the
// packet is the first of this file to use it.
std::uint8_t* define(std::uint8_t* p, const TraceNames::Name& name) {
  std::uint8_t* entry = pb::begin(p, kInternedField[name.kind]);
  p = pb::put_uint(entry, kInternedIid, name.iid);
  p = pb::put_bytes(p, kInternedText, name.text, name.size);
  return pb::end(entry, p);
}

constexpr std::size_t kPacketOverhead = 64;  // framing, time, sequence, type, track
constexpr std::size_t kArgMax = 32;          // an argument's fields, besides its names

}  // namespace

void perfetto_header(TraceWriter::State& state) {
  state.room(kPacketOverhead * 4 + state.process_name_size);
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

std::size_t perfetto_describe_max(const TraceTrack& track) { return 2 * (kPacketOverhead + track.name_size + 16); }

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

std::size_t perfetto_event_max(const TraceEvent& event) {
  // Every name a definition of at most kTraceNameMax bytes, besides the
  // event's own fields.
  return kPacketOverhead + std::size_t(2 + 2 * event.n_args) * (kTraceNameMax + 16) + event.n_args * kArgMax;
}

bool perfetto_begin(TraceWriter::State& state, TraceTrack& track, int lane, const TraceEvent& event,
                    const TraceArg* args) {
  TraceNames& names = state.names;
  // The names first: the table may grow while they are found.
  std::int32_t found[2 + 2 * TraceWriter::kMaxArgs];
  int n = 0;
  found[n++] = names.find(event.name, TraceNames::event_name);
  if (event.category) found[n++] = names.find(event.category, TraceNames::category);
  for (int a = 0; a < event.n_args; ++a) {
    found[n++] = names.find(args[a].key ? args[a].key : "", TraceNames::arg_key);
    if (args[a].kind == TraceArg::Kind::text) found[n++] = names.find(args[a].text ? args[a].text : "", TraceNames::arg_text);
  }
  for (int i = 0; i < n; ++i)
    if (found[i] < 0) return false;

  std::uint8_t* p = state.buffer + state.used;
  std::uint8_t* packet = pb::begin(p, kTracePacket);
  p = pb::put_uint(packet, kPacketTimestamp, packet_time(event.begin));
  p = sequence(p);
  // Names new to this file are defined here, and marked so (the caller
  // unmarks them, by state.defined, if the packet is taken back).
  std::uint8_t* interned = nullptr;
  state.n_defined = 0;
  for (int i = 0; i < n; ++i) {
    TraceNames::Name& name = names[found[i]];
    if (name.file == state.file_no) continue;
    if (!interned) interned = pb::begin(p, kPacketInternedData), p = interned;
    p = define(p, name);
    name.file = state.file_no;
    state.defined[state.n_defined++] = found[i];
  }
  if (interned) p = pb::end(interned, p);

  std::uint8_t* te = pb::begin(p, kPacketTrackEvent);
  p = pb::put_uint(te, kEventType, event.instant ? kInstant : kSliceBegin);
  p = pb::put_uint(p, kEventTrack, track.lane(lane).uuid);
  int at = 0;
  p = pb::put_uint(p, kEventNameIid, names[found[at++]].iid);
  if (event.category) p = pb::put_uint(p, kEventCategoryIid, names[found[at++]].iid);
  if (event.flow_out) p = pb::put_fixed64(p, kEventFlow, event.flow_out);
  if (event.flow_in) p = pb::put_fixed64(p, kEventFlowEnd, event.flow_in);
  for (int a = 0; a < event.n_args; ++a) {
    const TraceArg& arg = args[a];
    std::uint8_t* annotation = pb::begin(p, kEventAnnotation);
    p = pb::put_uint(annotation, kAnnotationNameIid, names[found[at++]].iid);
    switch (arg.kind) {
      case TraceArg::Kind::text: p = pb::put_uint(p, kAnnotationStringIid, names[found[at++]].iid); break;
      case TraceArg::Kind::hex: p = pb::put_uint(p, kAnnotationPointer, std::uint64_t(arg.value)); break;
      case TraceArg::Kind::time: p = pb::put_int(p, kAnnotationInt, arg.value - state.origin); break;
      default: p = pb::put_int(p, kAnnotationInt, arg.value); break;
    }
    p = pb::end(annotation, p);
  }
  p = pb::end(te, p);
  p = pb::end(packet, p);
  state.used = std::size_t(p - state.buffer);
  return true;
}

std::size_t perfetto_end_size(std::uint64_t uuid, std::int64_t ts) {
  std::size_t event = pb::tag_size(kEventType) + 1 + pb::tag_size(kEventTrack) + pb::varint_size(uuid);
  std::size_t packet = pb::tag_size(kPacketTimestamp) + pb::varint_size(packet_time(ts)) +
                       pb::tag_size(kPacketSequenceId) + pb::varint_size(kSequenceId) +
                       pb::tag_size(kPacketSequenceFlags) + 1 + pb::framing(kPacketTrackEvent, event) + event;
  return pb::framing(kTracePacket, packet) + packet;
}

void perfetto_end(TraceWriter::State& state, std::uint64_t uuid, std::int64_t ts) {
  if (!state.room(kPacketOverhead)) return;
  std::uint8_t* p = state.buffer + state.used;
  std::uint8_t* packet = pb::begin(p, kTracePacket);
  p = pb::put_uint(packet, kPacketTimestamp, packet_time(ts));
  p = sequence(p);
  std::uint8_t* te = pb::begin(p, kPacketTrackEvent);
  p = pb::put_uint(te, kEventType, kSliceEnd);
  p = pb::put_uint(p, kEventTrack, uuid);
  p = pb::end(te, p);
  p = pb::end(packet, p);
  state.used = std::size_t(p - state.buffer);
}

}  // namespace m3dtools
