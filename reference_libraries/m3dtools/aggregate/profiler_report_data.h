// What every report of a run shows, gathered once from the aggregates, the
// threads' counts, the queues and the object table: the text reports, the
// log's summary and the HTML report all read this, so that no two of them
// can disagree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "profiler_aggregates.h"
#include "profiler_queues.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// One API function's host time over every thread (microseconds).
struct FunctionRow {
  int slot;
  std::uint64_t calls;
  double total_us, min_us, max_us;
};

// One kernel's or one command type's device times: execution (start to end)
// and wait (queued to start) of the timed commands, device nanoseconds; and
// how many had no device times.
struct DeviceRow {
  std::string name;
  Summary run, wait;
  std::uint64_t untimed = 0;
  std::uint64_t count() const { return run.count + untimed; }
};

// One kernel's launches of one shape (global, local and offset sizes, as
// "1024x16", "64x4" or "auto" when the driver chose the local size).
struct ShapeRow {
  std::string kernel, global, local, offset;
  Summary run, wait;
  std::uint64_t untimed = 0;
  std::uint64_t count() const { return run.count + untimed; }
};

// The transfers of one command type, all of them or those of one size
// range (byte counts from 4^k to 4^(k+1) - 1); bandwidth is bytes moved over
// execution time.
struct TransferRow {
  std::string command;
  int range;                // k of the size range; -1 for every size
  std::uint64_t bytes = 0;  // of the timed ones
  Summary run;
  std::uint64_t untimed = 0;
  std::uint64_t count() const { return run.count + untimed; }
  double gb_per_s() const { return run.total ? double(bytes) / double(run.total) : 0.0; }  // bytes per ns
};
// "16 KiB - 64 KiB" for range k.
std::string size_range_name(int range);

// One build, compile or link call, in the order made.
struct BuildRow {
  std::uint32_t program;  // 0: a link that made no program
  int slot;
  cl_int result;
  bool asynchronous;
  double time_us;
  std::string options, kernels;
};

// A kernel's work-group facts, asked at its first launch (one row per name
// and set of facts).
struct KernelFactsRow {
  std::string name;
  std::uint64_t work_group_size, preferred_multiple, local_memory, private_memory;
};

// Objects still held at the report, by type and creating function.
struct LeakRow {
  std::string type, creator;
  std::uint64_t count;
};

// One queue's commands. Queue 0 holds commands of queues the profiler did
// not see made.
struct QueueTrack {
  std::uint32_t id;
  const QueueInfo* info;  // null for queue 0
  std::string name;       // "queue 3 (device)"
  std::uint64_t commands = 0, untimed = 0;
  const BusyBins* bins;  // its busy time over the run
  // Device nanoseconds in which at least one of its commands ran (commands
  // that overlap, as on an out-of-order queue, count once), and the span
  // from its first command's start to its last command's end.
  std::int64_t busy_ns = 0, span_ns = 0;
  double utilisation() const { return span_ns > 0 ? double(busy_ns) / double(span_ns) : 0.0; }
};

// The calls of one record's threads over the run (threads that came and
// went one after another share one), for the page's strips.
struct ThreadStrip {
  std::string name;  // its latest thread's, with how many came before
  std::uint64_t busy_ns;
  const BusyBins* bins;
};

// One API function's failed calls with one error code.
struct ErrorRow {
  int slot;
  cl_int code;
  std::uint64_t count;
};

struct ReportData {
  // The run, on CLOCK_MONOTONIC.
  std::int64_t origin_ns = 0;       // the start of the run
  std::int64_t run_ns = 0;          // its length
  std::int64_t start_epoch_ns = 0;  // the start as wall-clock time
  // The process's command line, every argument ("" where it cannot be
  // read), and the pid.
  std::vector<std::string> command_line;
  pid_t pid = 0;

  // Host timing, by total time, longest first.
  std::vector<FunctionRow> functions;
  std::uint64_t all_calls = 0;
  double all_total_us = 0;

  // Device timing, by name.
  std::vector<DeviceRow> kernels, commands;
  std::uint64_t commands_untimed = 0;
  // Launches by kernel and shape (empty with dispatch_shapes off), by
  // kernel, then by how often each shape ran; transfers by command type and
  // by command type and size range.
  std::vector<ShapeRow> shapes;
  std::vector<TransferRow> transfers, transfer_sizes;
  // Builds in the order made, kernel facts by name; what the tables had no
  // room for.
  std::vector<BuildRow> builds;
  std::vector<KernelFactsRow> kernel_facts;
  std::uint64_t builds_not_kept = 0, kernel_facts_not_kept = 0;

  // Leaks, by type and creator.
  std::vector<LeakRow> leaks;
  std::uint64_t leaked = 0, untracked = 0;

  // The tracks: threads whose calls the timeline took (a strip per record),
  // queues with commands.
  std::vector<ThreadStrip> thread_strips;
  std::vector<QueueTrack> queues;
  std::vector<ErrorRow> errors;       // by function, then code
  std::uint64_t errors_not_kept = 0;  // failures past the table's room

  // What limits left out: host calls off the timeline (past timeline_events,
  // or the thread's ring full), the trace's own drops past its size limit,
  // and commands counted without device times for want of room.
  std::uint64_t host_calls_past_limit = 0, host_calls_no_room = 0;
  std::uint64_t host_calls_not_kept = 0;  // the sum of both
  std::uint64_t trace_dropped = 0;
  std::uint64_t commands_no_room = 0;
  std::uint64_t launches_of_shapes_not_kept = 0;  // in their kernel's row only
  // The trace's files, as the log line names them ("" when none), and the
  // error that stopped it (its name taken, a failed write; 0: none).
  std::string trace_files;
  std::uint64_t trace_bytes = 0;
  int trace_error = 0;

  // The run's totals, which the summaries head with: commands with device
  // times and their device time, failed calls (those past the error
  // table's room included), failed builds, compiles and links.
  std::uint64_t commands_timed = 0;
  std::int64_t device_ns = 0;
  std::uint64_t failed_calls = 0, failed_builds = 0;
};

// Gathers it all; on the writer's thread (or once it has ended).
ReportData gather_report_data(std::uint64_t end_ticks);

// Device nanoseconds as the reports' microseconds.
inline double us_of_ns(double ns) { return ns / 1e3; }

}  // namespace m3dtools
#pragma GCC visibility pop
