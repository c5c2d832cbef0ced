// The Perfetto form's order: its slices are begin and end packets, which a
// reader takes in order per track, so each track's events are written in
// order of their start, a batch at a time (at each flush, or when many
// wait). The calls do not come in that order: a thread's calls come as they
// end (a call made from a callback inside another call ends first), a
// queue's commands overlap (out-of-order queues) or come late. Within a
// batch a thread's slices nest as they did; what cannot go where it belongs
// (an overlap, a late slice that starts before what its track already
// shows) goes on the first lane whose last time is not after its start:
// lanes past the first are child tracks ("queue 1 (cpu) #2"). A queue's
// commands never nest: each lane holds commands one after another.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "trace_perfetto_packets.h"
#include "trace_state.h"

namespace m3dtools {

namespace {

using State = TraceWriter::State;

// In order of start; at one start the longer first (it holds the shorter);
// then as they came.
bool starts_before(const TraceEvent& a, const TraceEvent& b) {
  if (a.begin != b.begin) return a.begin < b.begin;
  if (a.end != b.end) return a.end > b.end;
  return a.order < b.order;
}

// Room for a begin packet with a shape and an end after it (and the bytes
// that the packets' wide stores write past them).
inline constexpr std::size_t kShapedRoom = perfetto_shaped_max(kTraceShapeArgs) + kTraceEndMax + 8;

// The end of the innermost open slice on a lane of the track being written:
// its bytes were reserved when it began.
[[gnu::always_inline]] inline void end_one(State& state, TraceTrack& track, int lane) {
  int& depth = state.depth[lane];
  TraceLane& line = track.lane(lane);
  const std::int64_t end = state.open[lane][--depth];
  --state.open_total;
  if (State::kBuffer - state.used >= kTraceEndMax + 8) {
    std::uint8_t* p = state.buffer + state.used;
    std::uint8_t* q = put_perfetto_end(p, line.uuid, end);
    state.reserved -= std::size_t(q - p);
    state.used += std::size_t(q - p);
  } else {
    state.reserved -= perfetto_end_size(line.uuid, end);
    perfetto_end(state, line.uuid, end);
  }
  line.last = std::max(line.last, end);
}

void end_all(State& state, TraceTrack& track) {
  for (int lane = 0; lane < track.lanes_made(); ++lane)
    while (state.depth[lane] > 0) end_one(state, track, lane);
}

// The first lane the event fits on, or -1. On a thread's lanes the slices
// ended by the event's start are written first.
// The lanes past the first, at a track's first overlap.
bool make_lanes(TraceTrack& track) {
  auto* lanes = static_cast<TraceLane*>(std::malloc((TraceWriter::kLanes - 1) * sizeof(TraceLane)));
  if (!lanes) return false;
  for (int i = 0; i < TraceWriter::kLanes - 1; ++i) new (&lanes[i]) TraceLane{};
  track.more_lanes = lanes;
  return true;
}

int lane_for(State& state, TraceTrack& track, const TraceEvent& event) {
  for (int lane = 0; lane < TraceWriter::kLanes; ++lane) {
    if (lane == track.lanes_made() && !make_lanes(track)) return -1;
    TraceLane& line = track.lane(lane);
    if (!track.thread) {
      if (line.last <= event.begin) return lane;
      continue;
    }
    int& depth = state.depth[lane];
    while (depth > 0 && state.open[lane][depth - 1] <= event.begin) end_one(state, track, lane);
    if (line.last > event.begin) continue;
    if (depth == 0 || event.instant) return lane;
    // Inside the innermost open slice, when that holds this one whole.
    if (depth < State::kDepth && state.open[lane][depth - 1] >= event.end) return lane;
  }
  return -1;
}

void undo_names(State& state) {
  for (int i = 0; i < state.n_defined; ++i) state.names[state.defined[i]].file = 0;
  state.n_defined = 0;
}

// Most events: on the first lane of a track described in this file, with
// a shape of this file, room in the buffer and within the limit. False, with
// nothing written (but the slices its start ended), for any other: place()
// writes those. A slice ends at once when `ends_first`: nothing written
// after it starts before its end (a queue's command; a thread's call that
// the next of its batch starts after).
[[gnu::always_inline]] inline bool place_on_first_lane(State& state, TraceTrack& track, const TraceEvent& event,
                                                       const TraceArg* args, bool ends_first) {
  if (state.stopped || track.described != state.file_no) return false;
  TraceLane& line = track.first_lane;
  int& depth = state.depth[0];
  if (track.thread) {
    while (depth > 0 && state.open[0][depth - 1] <= event.begin) end_one(state, track, 0);
    if (state.stopped || line.last > event.begin) return false;  // an end's write may have failed
    if (depth > 0 && !event.instant && !(depth < State::kDepth && state.open[0][depth - 1] >= event.end)) return false;
  } else if (line.last > event.begin) {
    return false;
  }
  if (State::kBuffer - state.used < kShapedRoom) return false;
  std::uint8_t* p = put_perfetto_shaped(state, state.buffer + state.used, event, args, line.uuid);
  if (!p) return false;
  // A slice that does not end at once ends when what is inside it is
  // written, its end's bytes owed from now (a limit never leaves a slice
  // begun and not ended).
  const bool ends_now = !event.instant && (ends_first || !track.thread);
  const std::size_t owed = event.instant || ends_now ? 0 : perfetto_end_size(line.uuid, event.end);
  if (ends_now) p = put_perfetto_end(p, line.uuid, event.end);
  const std::size_t used = std::size_t(p - state.buffer);
  if (state.file_limit != ~0ull && state.file.size() + used + state.reserved + owed > state.file_limit) return false;
  if (event.instant) {
    line.last = std::max(line.last, event.begin);
  } else if (ends_now) {
    line.last = event.end;
  } else {
    if (state.open_total == 0) state.set_mark();  // before this slice
    state.reserved += owed;
    state.open[0][depth++] = event.end;
    ++state.open_total;
    line.last = event.begin;
  }
  state.used = used;
  state.count(event.instant);
  return true;
}

// Any event: on the first lane it fits on, in a new file when the limit
// rotates files, or dropped.
[[gnu::noinline]] void place_anywhere(State& state, TraceTrack& track, const TraceEvent& event, const TraceArg* args) {
  for (;;) {
    if (state.stopped) break;
    int lane = lane_for(state, track, event);
    if (lane < 0) break;
    TraceLane& line = track.lane(lane);
    if (line.uuid == 0) line.uuid = state.next_uuid++;  // a lane's first use in the run
    if (!state.room(perfetto_describe_max(track) + perfetto_event_max(event))) break;
    const std::size_t start = state.used;
    const std::uint32_t track_described = track.described, lane_described = line.described;
    state.n_defined = 0;
    if (!perfetto_described(state, track, lane)) perfetto_describe(state, track, lane);
    if (std::uint8_t* p = put_perfetto_shaped(state, state.buffer + state.used, event, args, line.uuid)) {
      state.used = std::size_t(p - state.buffer);
    } else if (!perfetto_begin(state, track, lane, event, args)) {
      state.used = start, track.described = track_described, line.described = lane_described;
      break;
    }
    // The end's bytes are owed from the start: a limit never leaves a
    // slice begun and not ended.
    const std::size_t end_size = event.instant ? 0 : perfetto_end_size(line.uuid, event.end);
    state.reserved += end_size;
    if (state.over_limit()) {
      state.reserved -= end_size;
      state.used = start, track.described = track_described, line.described = lane_described;
      undo_names(state);
      if (state.next_file()) continue;  // the event again, first in a new file
      break;
    }
    if (event.instant) {
      line.last = std::max(line.last, event.begin);
    } else if (!track.thread) {
      state.reserved -= end_size;
      perfetto_end(state, line.uuid, event.end);
      line.last = event.end;
    } else {
      // The last balanced place: before this event's packets.
      if (state.open_total == 0)
        state.mark = State::Mark{state.file.size() + start, state.file_slices, state.file_instants};
      state.open[lane][state.depth[lane]++] = event.end;
      ++state.open_total;
      line.last = event.begin;
    }
    state.count(event.instant);
    return;
  }
  ++state.stats.dropped;
}

[[gnu::always_inline]] inline void place(State& state, TraceTrack& track, const TraceEvent& event, const TraceArg* args,
                                         bool ends_first) {
  if (!place_on_first_lane(state, track, event, args, ends_first)) place_anywhere(state, track, event, args);
}

void write_track(State& state, TraceTrack& track) {
  TraceEvent* events = track.pending;
  const std::uint32_t n = track.n_pending;
  track.n_pending = 0;
  if (!std::is_sorted(events, events + n, starts_before)) std::sort(events, events + n, starts_before);
  state.placing = &track;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (state.stopped) {
      state.stats.dropped += n - i;
      break;
    }
    // Calls one after another (none inside another) end before the next.
    const bool ends_first = i + 1 == n || events[i + 1].begin >= events[i].end;
    place(state, track, events[i], state.args + events[i].args_at, ends_first);
  }
  end_all(state, track);
  state.placing = nullptr;
  // A track that had few events this batch (a thread that made a few calls,
  // and may have ended) gives its room back, so that the threads of a run
  // that come and go do not each keep some; a busy one keeps it.
  if (track.room_pending > 4 && (n < 64 || n < track.room_pending / 4)) {
    std::free(track.pending);
    track.pending = nullptr, track.room_pending = 0;
  }
}

template <typename T>
bool make_room(T*& array, std::uint32_t& room, std::uint32_t needed, std::uint32_t first) {
  if (needed <= room) return true;
  std::uint32_t grown = std::max(first, room);
  while (grown < needed) grown *= 2;
  auto* moved = static_cast<T*>(std::realloc(static_cast<void*>(array), std::size_t(grown) * sizeof(T)));
  if (!moved) return false;
  array = moved, room = grown;
  return true;
}

}  // namespace

void perfetto_place(State& state, TraceTrack& track, const TraceEvent& event, const TraceArg* args) {
  place(state, track, event, args, true);
}

bool perfetto_room(State& state, TraceTrack& track, int n_args) {
  return make_room(track.pending, track.room_pending, track.n_pending + 1, 4) &&
         make_room(state.args, state.room_args, state.n_args + std::uint32_t(n_args), 1024);
}

// Its events' arguments stay where they are until the batch: they still
// count towards it, so that the arguments kept stay within a batch's.
void perfetto_write_track(State& state, TraceTrack& track) { write_track(state, track); }

void perfetto_batch(State& state) {
  for (std::uint32_t i = 0; i < state.n_tracks; ++i)
    if (state.tracks[i].n_pending) write_track(state, state.tracks[i]);
  state.n_args = 0, state.pending = 0, state.order = 0;
}

void perfetto_end_file(State& state) {
  if (state.placing) end_all(state, *state.placing);
}

}  // namespace m3dtools
