// The trace that the profiler's own thread streams while the program runs:
// every host call as a slice on its thread's track, every device command as
// a slice on its queue's track, a flow from each enqueue call to its command.
// Two encodings of the same calls: Perfetto's protobuf trace (trace.pftrace)
// or the Chrome JSON form (timeline.json). The writer is called from one
// thread at a time (the profiler's), never from the program's call path.
//
// Each file is a trace of its own: in the Perfetto form it starts by clearing
// the sequence's state, and names its process, describes each track and
// defines each interned name again before first use. Bytes reach the disk in
// whole packets (whole events), so a process killed at any moment leaves
// files that decode up to their last flush.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

enum class TraceFormat : std::uint8_t { perfetto, json };

struct TraceOptions {
  TraceFormat format = TraceFormat::perfetto;
  std::uint64_t max_bytes = 0;  // 0: no limit
  bool keep_last = false;       // with max_bytes: keep the run's last part (files rotate), else its first
  pid_t pid = 0;
  const char* process_name = "";
  // The JSON form's times count from here (CLOCK_MONOTONIC nanoseconds), as
  // the reports do; 0: the time of open(). The Perfetto form has no origin:
  // its times are CLOCK_MONOTONIC itself.
  std::int64_t origin_ns = 0;
};

struct TraceArg {   // one argument shown on a slice
  const char* key;  // a static string
  // Scoped: an unscoped "text" would clash with the member below.
  enum class Kind : std::uint8_t {
    integer,   // value, a signed integer
    hex,       // value, an address or handle: "0x..." in JSON, a pointer in Perfetto
    text,      // text
    duration,  // value, nanoseconds: microseconds with three decimals in JSON
    time,      // value, CLOCK_MONOTONIC nanoseconds: counted from the origin
  } kind;
  std::int64_t value;  // integer / hex / duration / time
  const char* text;    // text (a stable string)
};

class TraceWriter {
 public:
  // Slices of one track that overlap without nesting are put on extra
  // lanes (child tracks "<track> #2", ...), at most this many lanes a track;
  // what finds no lane is counted as dropped.
  static constexpr int kLanes = 32;
  // Arguments kept per slice; further ones are left out.
  static constexpr int kMaxArgs = 16;

  TraceWriter() = default;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;
  ~TraceWriter();  // closes

  // Starts the first file in the folder (an O_PATH or directory descriptor
  // and its full path for log lines): "trace.pftrace" (perfetto) or
  // "timeline.json" (json); with a limit and keep_last, later files
  // "trace-2.pftrace", "trace-3.pftrace", ... ("timeline-2.json", ...).
  // Each file is made new (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0644
  // under umask, descriptor >= 3); an existing name is never opened: the
  // first refused gives a log line and no trace (false), a later one stops
  // the trace with EEXIST.
  bool open(int folder_fd, const char* folder_path, const TraceOptions& options);

  // Tracks, by a key of the caller's (unique per track, any 64-bit value):
  // described before first use, and again at the start of each new file.
  // Calling again with a known key renames the track.
  void thread_track(std::uint64_t key, pid_t tid, const char* name);
  void queue_track(std::uint64_t key, const char* name);
  // A track that has had its last event (a thread that ended): what it
  // holds goes once its events are written, its key free for a new track.
  void retire_track(std::uint64_t key);

  // A slice on a track: begin and end in CLOCK_MONOTONIC nanoseconds;
  // flow_out: a flow starts at this slice (0: none); flow_in: a flow that
  // started earlier ends here (0: none). Names, categories and arg texts are
  // stable pointers (the same pointer is the same text) for the whole run.
  // A category (the JSON form's "cat") may be null. Slices may come in any
  // order: a thread's nested calls in the order they end, a queue's
  // commands overlapping or late.
  void slice(std::uint64_t track, const char* name, std::int64_t begin_ns, std::int64_t end_ns, std::uint64_t flow_out,
             std::uint64_t flow_in, const TraceArg* args, int n_args, const char* category = nullptr);
  // A point in time on a track (a command that has no device times: its
  // flow still ends somewhere).
  void instant(std::uint64_t track, const char* name, std::int64_t ts_ns, std::uint64_t flow_in, const TraceArg* args,
               int n_args, const char* category = nullptr);

  // Writes what is buffered, whole packets only, every slice begun also
  // ended (call it at least once a second: a process killed by SIGKILL then
  // loses at most its last second and the file still decodes). Reads the
  // process's file size limit anew.
  void flush();
  void close();  // the last flush; the JSON form closes its array

  struct Stats {
    std::uint64_t slices = 0, instants = 0;            // written
    std::uint64_t dropped = 0;                         // past the size limit, after a failure, or lanes exhausted
    std::uint64_t bytes = 0;                           // in the files kept
    std::uint64_t slices_kept = 0, instants_kept = 0;  // in the files kept (keep_last deletes older ones)
    int files = 0;                                     // files made
    int error = 0;                                     // first write error (errno), 0 none
    char first_file[64] = "", last_file[64] = "";      // names of the files kept, for the log line
  };
  const Stats& stats() const { return stats_; }

  struct State;  // the writer's tables and buffer, made by open()

 private:
  State* state_ = nullptr;
  Stats stats_;
};

}  // namespace m3dtools
#pragma GCC visibility pop
