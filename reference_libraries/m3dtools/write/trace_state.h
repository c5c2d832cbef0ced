// The trace writer's state, shared by its two encodings (trace_perfetto.cpp
// with trace_lanes.cpp, trace_json.cpp) and the files and limits they share
// (trace_writer.cpp). Everything is made at open() or grows while the run
// warms up (a new track, a new name, a longer batch); an event in the
// steady state allocates nothing.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "trace_file.h"
#include "trace_names.h"
#include "trace_writer.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// A slice or an instant waiting for its track's batch (the Perfetto form
// writes a track's events in order of their start, each batch at once).
struct TraceEvent {
  std::int64_t begin, end;  // an instant: its time, twice
  const char* name;
  const char* category;
  std::uint64_t flow_out, flow_in;
  std::uint32_t args_at;  // into State::args
  std::uint32_t order;    // of arrival, for events with equal times
  std::uint8_t n_args;
  bool instant;
};

struct TraceLane {
  std::uint64_t uuid = 0;         // 0: never used (lane 0 has its track's)
  std::int64_t last = LLONG_MIN;  // the last time written on it in this file
  std::uint32_t described = 0;    // the file it was last described in
};

// The JSON form's memo of a name the track's last events had at one place
// of their names (their name, category, each argument's key and text),
// already escaped: a launch's names are mostly those of the launch before.
struct TraceNameMemo {
  const char* key;
  std::int32_t index;  // in the table
};
inline constexpr int kTraceEventNames = 2 + 2 * TraceWriter::kMaxArgs;
inline constexpr int kTraceNameMemos = 8;

struct TraceTrack {
  std::uint64_t key;
  std::uint64_t uuid;
  pid_t tid;  // a thread's; the JSON form's made-up one for a queue
  bool thread;
  std::uint32_t described;  // the file it was last described in
  char* name;               // as written: valid UTF-8, or a JSON string
  std::uint32_t name_size;
  std::uint8_t ids_size;
  char ids[56];  // the JSON form's ,"pid":P,"tid":T
  // A run has a track for each thread that called, most of them short,
  // kept until the thread's record has a new thread: a track costs its
  // first lane, its name at its size and a batch of a few events; the other
  // lanes are made at its first overlap, the JSON form's memos with the
  // track, and a quiet track gives its batch's room back.
  TraceLane first_lane;
  TraceLane* more_lanes;  // lanes 1 to kLanes - 1, null until needed
  TraceLane& lane(int i) { return i == 0 ? first_lane : more_lanes[i - 1]; }
  const TraceLane& lane(int i) const { return i == 0 ? first_lane : more_lanes[i - 1]; }
  int lanes_made() const { return more_lanes ? TraceWriter::kLanes : 1; }
  TraceEvent* pending;
  std::uint32_t n_pending, room_pending;
  struct JsonMemos {
    TraceNameMemo memo[kTraceEventNames];      // by place
    TraceNameMemo name_memo[kTraceNameMemos];  // of its events' names by their address
  };
  JsonMemos* json;  // the JSON form's
  bool released;    // its memory given back; next_free links it
  std::uint32_t next_free;
};

// The Perfetto form's encoding of what its begin packets repeat, made once
// for each (name, category, argument keys and texts) seen: the name's and
// the category's interned ids as written, and for each argument its name
// id and value tag (a text's id too), so that an event that has a shape
// copies these bytes and writes only its times, flows and values. A shape
// holds only names defined before it in its file.
struct TraceShapeArg {
  // DebugAnnotation's contents: name iid and value tag (a text: its iid),
  // then the varint of `last` when it is kept.
  std::uint8_t bytes[24];
  const char* key;   // as the caller gave it
  const char* text;  // a text argument's, as given; else null
  // A handle's or an integer's last value, kept as written: a launch's
  // queue and kernel are those of the launch before.
  std::uint64_t last;
  TraceArg::Kind kind;
  std::uint8_t size;  // of the bytes before the value
  std::uint8_t full;  // of the bytes with `last` (0: none kept)
  bool keeps_last;
};
inline constexpr int kTraceShapeArgs = 4;           // an event with more arguments is written without a shape
inline constexpr std::uint32_t kTraceShapes = 256;  // a power of two
struct TraceShape {
  const char* name;  // as the caller gave them
  const char* category;
  std::uint32_t file;  // the file whose names it holds (0: none)
  std::uint8_t n_args;
  std::uint8_t front_size;  // of front
  // The packet's first bytes up to the name's and the category's iids (see
  // kBeginFront), for a track uuid below 128.
  std::uint8_t front[32];
  TraceShapeArg args[kTraceShapeArgs];
};

// The caller's keys differ in their high bits too (the profiler's queues'
// have bit 62 set): folded down before the multiplication.
inline std::uint32_t trace_key_hash(std::uint64_t key) {
  return std::uint32_t(((key ^ key >> 29) * 0x9e3779b97f4a7c15ull) >> 32);
}

struct TraceWriter::State {
  // How deep slices nest on one lane of a thread (calls from callbacks
  // inside calls); a deeper one takes another lane.
  static constexpr int kDepth = 32;
  static constexpr std::size_t kBuffer = 1 << 20;
  // Events waiting before a batch is written even without a flush.
  static constexpr std::uint32_t kBatch = 16384;

  explicit State(Stats& stats) : stats(stats) {}
  ~State();

  Stats& stats;
  TraceOptions options;
  char* process_name = nullptr;  // as written
  std::uint32_t process_name_size = 0;
  std::int64_t origin = 0;  // the JSON form's zero
  int folder_fd = -1;
  char folder[4096] = "";

  TraceNames names;
  // Tracks in use and released ones (on a list, for the next new track): a
  // run keeps as many as it has threads alive at once and queues, not one
  // for each thread it ever had.
  TraceTrack* tracks = nullptr;
  std::uint32_t n_tracks = 0, room_tracks = 0;
  std::uint32_t tables_tracks = 0;       // in use (in track_slots)
  std::uint32_t free_tracks = 0;         // index + 1 of the first released, 0 none
  std::uint32_t tracks_made = 0;         // in the run
  std::uint32_t* track_slots = nullptr;  // index + 1 by key, 0 empty
  std::uint32_t track_capacity = 0;
  std::uint64_t next_uuid = 2;  // 1 is the process's track

  // The output: whole packets (events) only, written when full and at each
  // flush.
  std::uint8_t* buffer = nullptr;
  std::size_t used = 0;

  // The current file, and the one before it that keep_last still keeps.
  TraceFile file;
  std::uint32_t file_no = 0;
  char file_name[64] = "";
  // The run's files are <stem>.pftrace, then <stem>-2.pftrace, ...: "trace",
  // or where an earlier run (of this process or another) has that name in
  // the folder, "trace-<pid>", "trace-<pid>-2", ..., never over a file.
  char stem[40] = "";
  std::uint64_t file_limit = ~0ull;  // bytes a file may hold
  std::uint64_t reserved = 0;        // bytes owed: the ends of slices begun, the JSON form's "]"
  std::uint64_t file_slices = 0, file_instants = 0;
  struct Previous {
    bool present = false;
    char name[64] = "";
    std::uint64_t bytes = 0, slices = 0, instants = 0;
    dev_t device = 0;
    ino_t inode = 0;
  } previous;
  bool stopped = false;  // full (keep_last off) or failed: every event from now is dropped
  // The last place where every slice begun was also ended: the latest
  // (while no slice is open, the end of the buffer: see latest_mark), and
  // the latest already in the file (a failed write cuts the file back to it).
  struct Mark {
    std::uint64_t offset = 0, slices = 0, instants = 0;
  } mark, disk_mark;

  // The Perfetto form's batch: events by track, their arguments here.
  TraceArg* args = nullptr;
  std::uint32_t n_args = 0, room_args = 0;
  std::uint32_t pending = 0, order = 0;
  // The track being written and its lanes' open slices (their ends), in order.
  TraceTrack* placing = nullptr;
  std::int64_t open[TraceWriter::kLanes][kDepth];
  int depth[TraceWriter::kLanes] = {};
  int open_total = 0;
  // The Perfetto form's shapes, by a hash of their names (trace_perfetto.cpp).
  TraceShape* shapes = nullptr;
  std::uint32_t shape_turn = 0;  // which probe a new shape replaces when all are of this file
  // The names the last event defined in this file (to unmark if it is taken back).
  std::int32_t defined[2 + 2 * TraceWriter::kMaxArgs];
  int n_defined = 0;

  // trace_writer.cpp: buffer, files, limits.
  TraceTrack* track(std::uint64_t key) {
    if (track_capacity) {
      std::uint32_t at = track_slots[trace_key_hash(key) & (track_capacity - 1)];
      if (at && tracks[at - 1].key == key) return &tracks[at - 1];
    }
    return find_track(key);
  }
  TraceTrack* find_track(std::uint64_t key);
  TraceTrack* add_track(std::uint64_t key, bool thread, pid_t tid, const char* name);
  // A track that will have no more events: out of the table, its waiting
  // events written, its memory given back and its entry on the free list.
  void retire_track(TraceTrack& track);
  void release_track(TraceTrack& track);
  // Room for `size` more bytes in the buffer, writing it out first if need
  // be; false once stopped.
  bool room(std::size_t size) { return (kBuffer - used >= size && file.is_open()) || make_room(size); }
  bool make_room(std::size_t size);
  void write_out();
  void fail(int error, const char* what);
  bool over_limit() const { return file.size() + used + reserved > file_limit; }
  // Kept when a slice opens (the place before it), else taken when needed.
  void set_mark() { mark = Mark{file.size() + used, file_slices, file_instants}; }
  Mark latest_mark() const { return open_total ? mark : Mark{file.size() + used, file_slices, file_instants}; }
  // An event that would pass the file's limit: true when a new file was
  // started (keep_last), so the event is to be written again from the
  // start; false when it is dropped (counted by the caller).
  bool next_file();
  void count(bool instant) {
    if (instant) ++stats.instants, ++file_instants;
    else ++stats.slices, ++file_slices;
  }
  bool start_file();
  void end_file();
  void update_stats();
};

// The Perfetto form (trace_perfetto.cpp, trace_lanes.cpp).
void perfetto_header(TraceWriter::State& state);
void perfetto_track_added(TraceWriter::State& state, TraceTrack& track);
// An event written at once (a queue's command that comes in order); one
// that waits for its track's batch (room for it made by perfetto_room).
void perfetto_place(TraceWriter::State& state, TraceTrack& track, const TraceEvent& event, const TraceArg* args);
bool perfetto_room(TraceWriter::State& state, TraceTrack& track, int n_args);
void perfetto_batch(TraceWriter::State& state);
// One track's waiting events, ahead of the batch (a track that has had its last).
void perfetto_write_track(TraceWriter::State& state, TraceTrack& track);
// A queue's command that comes in order (no earlier one waits, none
// written starts later) goes out at once: nothing can come to nest around
// it, and its batch would only order it where it already is.
inline bool perfetto_at_once(const TraceTrack& track, std::int64_t begin) {
  return !track.thread && track.n_pending == 0 && begin >= track.first_lane.last;
}
inline void perfetto_wait(TraceWriter::State& state, TraceTrack& track, const TraceEvent& event, const TraceArg* args) {
  const int n_args = event.n_args;
  if ((track.n_pending == track.room_pending || state.n_args + n_args > state.room_args) &&
      !perfetto_room(state, track, n_args)) {
    ++state.stats.dropped;
    return;
  }
  const std::uint32_t at = state.n_args;
  TraceEvent& kept = track.pending[track.n_pending++];
  kept = event;
  kept.args_at = at;
  kept.order = state.order++;
  TraceArg* kept_args = state.args + at;
  for (int a = 0; a < n_args; ++a) kept_args[a] = args[a];
  state.n_args = at + std::uint32_t(n_args);
  if (++state.pending >= TraceWriter::State::kBatch) perfetto_batch(state);
}
void perfetto_end_file(TraceWriter::State& state);

// Packets of the Perfetto form, each written whole into the buffer (room
// made by the caller: at most perfetto_event_max for an event); false when
// a name could not be kept.
inline constexpr std::size_t kTracePacketMax = 64;  // a packet's fields besides names and arguments
inline std::size_t perfetto_event_max(const TraceEvent& event) {
  // Every name a definition of at most kTraceNameMax bytes, an argument's
  // fields at most 32 bytes.
  return kTracePacketMax + std::size_t(2 + 2 * event.n_args) * (kTraceNameMax + 16) + event.n_args * 32u;
}
// A begin (or instant) packet that has no shape in this file yet: its
// names looked up and defined where new, its shape made (and kept when
// every name it holds was defined before). The packets written most, from
// shapes, and the ends: trace_perfetto_packets.h.
bool perfetto_begin(TraceWriter::State& state, TraceTrack& track, int lane, const TraceEvent& event,
                    const TraceArg* args);
// The track's and the lane's descriptors where this file has not had them
// (marked described: the caller unmarks them if the packets are taken back).
void perfetto_describe(TraceWriter::State& state, TraceTrack& track, int lane);
inline bool perfetto_described(const TraceWriter::State& state, const TraceTrack& track, int lane) {
  return track.described == state.file_no && (lane == 0 || track.lane(lane).described == state.file_no);
}
inline std::size_t perfetto_describe_max(const TraceTrack& track) {
  return 2 * (kTracePacketMax + track.name_size + 16);
}

// The JSON form (trace_json.cpp).
void json_header(TraceWriter::State& state);
void json_event(TraceWriter::State& state, TraceTrack& track, const TraceEvent& event, const TraceArg* args);
void json_end_file(TraceWriter::State& state);
void json_track_added(TraceWriter::State& state, TraceTrack& track);

}  // namespace m3dtools
#pragma GCC visibility pop
