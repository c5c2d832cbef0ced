// The trace writer's calls, and what both encodings share: the tracks by
// the caller's keys, the buffer, the files (made, rotated, removed) and the
// limits (the size the user allows, the process's file size limit, a
// failed write), with every event counted as written or dropped.
#include "trace_writer.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "profiler_json.h"
#include "profiler_log.h"
#include "profiler_utf8.h"
#include "trace_state.h"

namespace m3dtools {

namespace {

std::int64_t clock_ns(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A name as the form writes it, in memory of its own (null when there is none).
char* written_name(TraceFormat format, const char* name, std::uint32_t* size) {
  if (!name) name = "";
  if (format == TraceFormat::json) {
    std::size_t cut = utf8_cut(name, strnlen(name, kTraceNameMax + 1), kTraceNameMax);
    char* text = static_cast<char*>(std::malloc(json_string_max(cut)));
    if (text) *size = std::uint32_t(json_string(text, name, cut));
    return text;
  }
  // Made here, then kept at its size: tracks come and go with the threads,
  // and a large block cut down after each would leave the heap holes that
  // only grow.
  char made[kTraceNameMax];
  const std::size_t made_size = clean_utf8(made, name);
  char* text = static_cast<char*>(std::malloc(made_size ? made_size : 1));
  if (!text) return nullptr;
  std::memcpy(text, made, made_size);
  *size = std::uint32_t(made_size);
  return text;
}

}  // namespace

TraceWriter::State::~State() {
  for (std::uint32_t i = 0; i < n_tracks; ++i) {
    std::free(tracks[i].name);
    std::free(tracks[i].more_lanes);
    std::free(tracks[i].json);
    std::free(tracks[i].pending);
  }
  std::free(tracks);
  std::free(track_slots);
  std::free(args);
  std::free(shapes);
  std::free(buffer);
  std::free(process_name);
}

TraceTrack* TraceWriter::State::find_track(std::uint64_t key) {
  if (!track_capacity) return nullptr;
  for (std::uint32_t slot = trace_key_hash(key) & (track_capacity - 1);; slot = (slot + 1) & (track_capacity - 1)) {
    std::uint32_t at = track_slots[slot];
    if (at == 0) return nullptr;
    if (tracks[at - 1].key == key) return &tracks[at - 1];
  }
}

TraceTrack* TraceWriter::State::add_track(std::uint64_t key, bool thread, pid_t tid, const char* name) {
  if (2 * (tables_tracks + 1) > track_capacity) {
    std::uint32_t capacity = track_capacity ? 2 * track_capacity : 64;
    auto* slots = static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t)));
    if (!slots) return nullptr;
    for (std::uint32_t i = 0; i < n_tracks; ++i) {
      if (tracks[i].released) continue;
      std::uint32_t slot = trace_key_hash(tracks[i].key) & (capacity - 1);
      while (slots[slot]) slot = (slot + 1) & (capacity - 1);
      slots[slot] = i + 1;
    }
    std::free(track_slots);
    track_slots = slots, track_capacity = capacity;
  }
  if (!free_tracks && n_tracks == room_tracks) {
    std::uint32_t room = room_tracks ? 2 * room_tracks : 16;
    auto* grown = static_cast<TraceTrack*>(std::realloc(static_cast<void*>(tracks), room * sizeof *tracks));
    if (!grown) return nullptr;
    tracks = grown, room_tracks = room;
  }
  std::uint32_t name_size = 0;
  char* written = written_name(options.format, name, &name_size);
  if (!written) return nullptr;
  TraceTrack::JsonMemos* json = nullptr;
  if (options.format == TraceFormat::json) {
    json = static_cast<TraceTrack::JsonMemos*>(std::calloc(1, sizeof(TraceTrack::JsonMemos)));
    if (!json) {
      std::free(written);
      return nullptr;
    }
  }
  const std::uint32_t index = free_tracks ? free_tracks - 1 : n_tracks++;
  if (free_tracks) free_tracks = tracks[index].next_free;
  TraceTrack& track = tracks[index];
  std::memset(static_cast<void*>(&track), 0, sizeof track);
  track.key = key;
  track.uuid = next_uuid++;
  track.thread = thread;
  // The JSON form has threads only: a queue's track is a made-up thread
  // above every possible thread id (pid_max is at most 2^22).
  track.tid = thread ? tid : pid_t((1 << 30) + int(tracks_made));
  ++tracks_made;
  track.name = written, track.name_size = name_size;
  int n = std::snprintf(track.ids, sizeof track.ids, ",\"pid\":%d,\"tid\":%d", int(options.pid), int(track.tid));
  track.ids_size = std::uint8_t(std::min<int>(n, int(sizeof track.ids) - 1));
  track.first_lane = TraceLane{};
  track.first_lane.uuid = track.uuid;
  track.json = json;
  std::uint32_t slot = trace_key_hash(key) & (track_capacity - 1);
  while (track_slots[slot]) slot = (slot + 1) & (track_capacity - 1);
  track_slots[slot] = index + 1;
  ++tables_tracks;
  return &track;
}

void TraceWriter::State::retire_track(TraceTrack& track) {
  const std::uint32_t index = std::uint32_t(&track - tracks), mask = track_capacity - 1;
  std::uint32_t hole = trace_key_hash(track.key) & mask;
  while (track_slots[hole] != index + 1) hole = (hole + 1) & mask;
  // Backward-shift deletion: every key after the hole in its run that may
  // live there (its home is not between the hole and it) moves into it, so
  // that each key stays reachable from its home without a gap.
  for (std::uint32_t next = (hole + 1) & mask; track_slots[next]; next = (next + 1) & mask) {
    const std::uint32_t home = trace_key_hash(tracks[track_slots[next] - 1].key) & mask;
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      track_slots[hole] = track_slots[next];
      hole = next;
    }
  }
  track_slots[hole] = 0;
  --tables_tracks;
  // Its events waiting for the batch are all it will have: written now, in
  // their order, so that its memory goes at once.
  if (track.n_pending) perfetto_write_track(*this, track);
  release_track(track);
}

void TraceWriter::State::release_track(TraceTrack& track) {
  std::free(track.name);
  std::free(track.more_lanes);
  std::free(track.json);
  std::free(track.pending);
  std::memset(static_cast<void*>(&track), 0, sizeof track);
  track.released = true;
  track.next_free = free_tracks;
  free_tracks = std::uint32_t(&track - tracks) + 1;
}

bool TraceWriter::State::make_room(std::size_t size) {
  if (kBuffer - used < size) write_out();
  return file.is_open() && kBuffer - used >= size;
}

void TraceWriter::State::write_out() {
  if (!used || !file.is_open()) return;
  const Mark written = latest_mark();
  if (int error = file.append(reinterpret_cast<const char*>(buffer), used)) return fail(error, "write");
  used = 0;
  disk_mark = written;
}

void TraceWriter::State::fail(int error, const char* what) {
  if (!stats.error) stats.error = error;
  // Back to the last whole part: every slice in the file begun and ended,
  // and the events after it counted as dropped.
  file.cut(disk_mark.offset);
  std::uint64_t lost_slices = file_slices - disk_mark.slices, lost_instants = file_instants - disk_mark.instants;
  stats.slices -= lost_slices, stats.instants -= lost_instants;
  stats.dropped += lost_slices + lost_instants;
  file_slices = disk_mark.slices, file_instants = disk_mark.instants;
  mark = disk_mark;
  used = 0, reserved = 0;
  std::fill(std::begin(depth), std::end(depth), 0);
  open_total = 0;
  file.close();
  stopped = true;
  M3D_LOG(kLogError, "trace %s/%s: %s failed: %s; the trace stops here, the events from now on counted as dropped",
          folder, file_name, what, std::strerror(error));
}

bool TraceWriter::State::start_file() {
  const bool json = options.format == TraceFormat::json;
  const char* extension = json ? "json" : "pftrace";
  char name[sizeof file_name];
  int error = 0;
  if (file_no == 0) {
    // The first free stem: a later run in the same folder never takes, nor
    // truncates, an earlier run's trace.
    for (int attempt = 0; attempt < 64; ++attempt) {
      if (attempt == 0) std::snprintf(stem, sizeof stem, "%s", json ? "timeline" : "trace");
      else if (attempt == 1) std::snprintf(stem, sizeof stem, "%s-%d", json ? "timeline" : "trace", int(options.pid));
      else std::snprintf(stem, sizeof stem, "%s-%d-%d", json ? "timeline" : "trace", int(options.pid), attempt);
      std::snprintf(name, sizeof name, "%s.%s", stem, extension);
      error = file.create(folder_fd, name);
      if (error != EEXIST) break;
    }
    if (!error && std::strcmp(stem, json ? "timeline" : "trace") != 0)
      M3D_LOG(kLogInfo, "%s/%s.%s exists: this run's trace is %s", folder, json ? "timeline" : "trace", extension,
              name);
  } else {
    std::snprintf(name, sizeof name, "%s-%u.%s", stem, file_no + 1, extension);
    error = file.create(folder_fd, name);
  }
  // On a failure the file before stays the current one, as it was.
  if (error) {
    if (!stats.error) stats.error = error;
    stopped = true;
    if (error == EEXIST)
      M3D_LOG(kLogError, "%s/%s exists: left as it is, no trace written%s", folder, name,
              file_no ? " from now on" : "");
    else M3D_LOG(kLogError, "cannot make %s/%s: %s; no trace written", folder, name, std::strerror(error));
    return false;
  }
  ++file_no;
  std::memcpy(file_name, name, sizeof file_name);
  ++stats.files;
  used = 0, reserved = 0, file_slices = 0, file_instants = 0;
  mark = disk_mark = Mark{};
  // Each file is a trace of its own: its lanes start empty.
  for (std::uint32_t i = 0; i < n_tracks; ++i)
    for (int lane = 0; lane < tracks[i].lanes_made(); ++lane) tracks[i].lane(lane).last = LLONG_MIN;
  if (json) json_header(*this);
  else perfetto_header(*this);
  set_mark();
  return file.is_open();
}

void TraceWriter::State::end_file() {
  if (!file.is_open()) return;
  if (options.format == TraceFormat::json) json_end_file(*this);
  else perfetto_end_file(*this);
  reserved = 0;
  set_mark();
  write_out();
  if (!file.is_open()) return;
  if (int error = file.close()) {
    if (!stats.error) stats.error = error;
    M3D_LOG(kLogError, "trace %s/%s: close failed: %s", folder, file_name, std::strerror(error));
  }
}

bool TraceWriter::State::next_file() {
  if (!options.keep_last) {
    stopped = true;  // the run's first part is kept: the trace is full
    return false;
  }
  if (file_slices + file_instants == 0) return false;  // an event larger than a file
  end_file();
  if (stopped) return false;
  Previous kept{true, "", file.size(), file_slices, file_instants, file.device(), file.inode()};
  std::memcpy(kept.name, file_name, sizeof kept.name);
  if (!start_file()) return false;
  // The file before the previous one goes as soon as the new one exists
  // (still empty), so that no more than two files and max_bytes are ever
  // on disk, and none goes while no new file can be made.
  if (previous.present && !remove_if_same(folder_fd, previous.name, previous.device, previous.inode))
    M3D_LOG(kLogError, "trace %s/%s: not removed (no longer the file made there)", folder, previous.name);
  previous = kept;
  return true;
}

void TraceWriter::State::update_stats() {
  stats.bytes = (previous.present ? previous.bytes : 0) + file.size() + used;
  stats.slices_kept = (previous.present ? previous.slices : 0) + file_slices;
  stats.instants_kept = (previous.present ? previous.instants : 0) + file_instants;
  std::snprintf(stats.first_file, sizeof stats.first_file, "%s", previous.present ? previous.name : file_name);
  std::snprintf(stats.last_file, sizeof stats.last_file, "%s", file_name);
}

TraceWriter::~TraceWriter() {
  close();
  delete state_;
}

bool TraceWriter::open(int folder_fd, const char* folder_path, const TraceOptions& options) {
  if (state_) return false;
  stats_ = Stats{};
  auto* state = new (std::nothrow) State(stats_);
  if (!state) return false;
  State& s = *state;
  s.options = options;
  s.folder_fd = folder_fd;
  std::snprintf(s.folder, sizeof s.folder, "%s", folder_path ? folder_path : "");
  s.names.set_form(options.format == TraceFormat::json ? TraceNames::Form::json : TraceNames::Form::utf8);
  s.process_name = written_name(options.format, options.process_name, &s.process_name_size);
  s.buffer = static_cast<std::uint8_t*>(std::malloc(State::kBuffer));
  s.origin = options.origin_ns ? options.origin_ns : clock_ns(CLOCK_MONOTONIC);
  if (options.max_bytes) s.file_limit = options.keep_last ? options.max_bytes / 2 : options.max_bytes;
  if (options.format == TraceFormat::perfetto)
    s.shapes = static_cast<TraceShape*>(std::calloc(kTraceShapes, sizeof(TraceShape)));
  if (!s.process_name || !s.buffer || (options.format == TraceFormat::perfetto && !s.shapes)) {
    M3D_LOG(kLogError, "no trace written: no memory for its buffer");
    delete state;
    return false;
  }
  if (!s.start_file()) {
    delete state;
    return false;
  }
  s.update_stats();
  state_ = state;
  return true;
}

void TraceWriter::thread_track(std::uint64_t key, pid_t tid, const char* name) {
  if (!state_) return;
  State& s = *state_;
  if (TraceTrack* known = s.find_track(key)) {
    std::uint32_t size = 0;
    char* renamed = written_name(s.options.format, name, &size);
    if (!renamed) return;
    std::free(known->name);
    known->name = renamed, known->name_size = size;
    known->described = 0;  // described again, with its new name, before its next event
    for (int lane = 0; lane < known->lanes_made(); ++lane) known->lane(lane).described = 0;
    return;
  }
  if (!s.add_track(key, true, tid, name)) M3D_LOG(kLogError, "trace: no memory for the track of thread %d", int(tid));
}

void TraceWriter::retire_track(std::uint64_t key) {
  if (!state_) return;
  if (TraceTrack* track = state_->find_track(key)) state_->retire_track(*track);
}

void TraceWriter::queue_track(std::uint64_t key, const char* name) {
  if (!state_) return;
  if (state_->find_track(key)) return thread_track(key, 0, name);
  if (!state_->add_track(key, false, 0, name)) M3D_LOG(kLogError, "trace: no memory for the track of a queue");
}

void TraceWriter::slice(std::uint64_t track, const char* name, std::int64_t begin_ns, std::int64_t end_ns,
                        std::uint64_t flow_out, std::uint64_t flow_in, const TraceArg* args, int n_args,
                        const char* category) {
  if (!state_) return;
  State& s = *state_;
  TraceTrack* t = s.stopped ? nullptr : s.track(track);
  if (!t) {
    ++stats_.dropped;
    return;
  }
  // Made where it goes: a waiting event straight into its batch.
  auto event = [&] {
    return TraceEvent{begin_ns,
                      std::max(begin_ns, end_ns),
                      name ? name : "",
                      category,
                      flow_out,
                      flow_in,
                      0,
                      0,
                      std::uint8_t(std::clamp(n_args, 0, kMaxArgs)),
                      false};
  };
  if (s.options.format == TraceFormat::json) json_event(s, *t, event(), args);
  else if (perfetto_at_once(*t, begin_ns)) perfetto_place(s, *t, event(), args);
  else perfetto_wait(s, *t, event(), args);
}

void TraceWriter::instant(std::uint64_t track, const char* name, std::int64_t ts_ns, std::uint64_t flow_in,
                          const TraceArg* args, int n_args, const char* category) {
  if (!state_) return;
  State& s = *state_;
  TraceTrack* t = s.stopped ? nullptr : s.track(track);
  if (!t) {
    ++stats_.dropped;
    return;
  }
  const TraceEvent event{ts_ns,    ts_ns, name ? name : "",
                         category, 0,     flow_in,
                         0,        0,     std::uint8_t(std::clamp(n_args, 0, kMaxArgs)),
                         true};
  if (s.options.format == TraceFormat::json) json_event(s, *t, event, args);
  else if (perfetto_at_once(*t, ts_ns)) perfetto_place(s, *t, event, args);
  else perfetto_wait(s, *t, event, args);
}

void TraceWriter::flush() {
  if (!state_) return;
  State& s = *state_;
  if (s.options.format == TraceFormat::perfetto) perfetto_batch(s);
  s.write_out();
  s.update_stats();
}

void TraceWriter::close() {
  if (!state_ || !state_->buffer) return;
  State& s = *state_;
  if (s.options.format == TraceFormat::perfetto) perfetto_batch(s);
  s.end_file();
  s.stopped = true;
  s.update_stats();
  std::free(s.buffer);
  s.buffer = nullptr;
}

}  // namespace m3dtools
