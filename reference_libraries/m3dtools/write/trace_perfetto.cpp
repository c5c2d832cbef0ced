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
  TraceLane& extra = track.lanes[lane];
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

// The interning id of the event's `at`th name, from the track's memo or the
// table (see perfetto_begin); false when the table has no room for it.
[[gnu::always_inline]] inline bool resolve(TraceWriter::State& state, TraceTrack& track, int at, const char* key,
                                           TraceNames::Kind kind, std::uint64_t* iid) {
  TraceNameMemo& memo = track.memo[at];
  if (memo.key == key && memo.kind == kind) {
    *iid = memo.iid;
    return true;
  }
  std::int32_t found = state.names.find(key, kind);
  if (found < 0) return false;
  TraceNames::Name& name = state.names[found];
  *iid = name.iid;
  if (name.file != state.file_no) {
    name.file = state.file_no;
    state.defined[state.n_defined++] = found;
  } else if (std::find(state.defined, state.defined + state.n_defined, found) == state.defined + state.n_defined) {
    memo = TraceNameMemo{key, name.iid, kind, found};
  }
  return true;
}

}  // namespace

bool perfetto_begin(TraceWriter::State& state, TraceTrack& track, int lane, const TraceEvent& event,
                    const TraceArg* args) {
  // The event's names (its name, its category, each argument's key and
  // text) come from the track's memo or the table as the event is written;
  // those new to this file are defined after it, in the same packet, and
  // marked so (the caller unmarks them, by state.defined, if the packet is
  // taken back). The memo keeps only names defined before this event.
  if (track.memo_file != state.file_no) {
    for (TraceNameMemo& memo : track.memo) memo.key = nullptr;
    track.memo_file = state.file_no;
  }
  state.n_defined = 0;
  std::uint64_t iid = 0;
  int at = 0;
  bool ok = true;
  std::uint8_t* p = state.buffer + state.used;
  std::uint8_t* packet = pb::begin(p, kTracePacket);
  p = pb::put_uint(packet, kPacketTimestamp, packet_time(event.begin));
  p = sequence(p);
  std::uint8_t* te = pb::begin(p, kPacketTrackEvent);
  p = pb::put_uint(te, kEventType, event.instant ? kInstant : kSliceBegin);
  p = pb::put_uint(p, kEventTrack, track.lanes[lane].uuid);
  ok &= resolve(state, track, at++, event.name, TraceNames::event_name, &iid);
  p = pb::put_uint(p, kEventNameIid, iid);
  if (event.category) {
    ok &= resolve(state, track, at++, event.category, TraceNames::category, &iid);
    p = pb::put_uint(p, kEventCategoryIid, iid);
  }
  if (event.flow_out) p = pb::put_fixed64(p, kEventFlow, event.flow_out);
  if (event.flow_in) p = pb::put_fixed64(p, kEventFlowEnd, event.flow_in);
  for (int a = 0; a < event.n_args; ++a) {
    const TraceArg& arg = args[a];
    std::uint8_t* annotation = pb::begin(p, kEventAnnotation);
    ok &= resolve(state, track, at++, arg.key ? arg.key : "", TraceNames::arg_key, &iid);
    p = pb::put_uint(annotation, kAnnotationNameIid, iid);
    switch (arg.kind) {
      case TraceArg::Kind::text:
        ok &= resolve(state, track, at++, arg.text ? arg.text : "", TraceNames::arg_text, &iid);
        p = pb::put_uint(p, kAnnotationStringIid, iid);
        break;
      case TraceArg::Kind::hex: p = pb::put_uint(p, kAnnotationPointer, std::uint64_t(arg.value)); break;
      case TraceArg::Kind::time: p = pb::put_int(p, kAnnotationInt, arg.value - state.origin); break;
      default: p = pb::put_int(p, kAnnotationInt, arg.value); break;
    }
    p = pb::end(annotation, p);
  }
  p = pb::end(te, p);
  if (!ok) {
    for (int d = 0; d < state.n_defined; ++d) state.names[state.defined[d]].file = 0;
    state.n_defined = 0;
    return false;
  }
  // A packet's fields may come in any order: a reader takes its interned
  // data before its event.
  if (state.n_defined) {
    std::uint8_t* interned = pb::begin(p, kPacketInternedData);
    p = interned;
    for (int d = 0; d < state.n_defined; ++d) p = define(p, state.names[state.defined[d]]);
    p = pb::end(interned, p);
  }
  p = pb::end(packet, p);
  state.used = std::size_t(p - state.buffer);
  return true;
}


}  // namespace m3dtools
