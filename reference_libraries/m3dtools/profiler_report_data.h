// What every report of a run shows, gathered once from the thread records,
// the queues and the object table: the text reports, the timeline and the
// HTML report all read this, so that no two of them can disagree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "profiler_queues.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Count, total, min and max of a set of times.
struct Summary {
  std::uint64_t count = 0, total = 0, min = ~0ull, max = 0;
  void add(std::uint64_t value) {
    ++count, total += value;
    if (value < min) min = value;
    if (value > max) max = value;
  }
  double mean() const { return count ? double(total) / double(count) : 0.0; }
};

// One API function's host time over every thread (microseconds).
struct FunctionRow {
  int slot;
  std::uint64_t calls;
  double total_us, min_us, max_us;
};

// One kernel's or one command type's device times: execution (start to end)
// and wait (queued to start), device nanoseconds.
struct DeviceRow {
  std::string name;
  Summary run, wait;
};

// One kernel's launches of one shape (global, local and offset sizes, as
// "1024x16", "64x4" or "auto" when the driver chose the local size).
struct ShapeRow {
  std::string kernel, global, local, offset;
  Summary run, wait;
};

// The transfers of one command type, all of them or those of one size
// range (byte counts from 4^k to 4^(k+1) - 1); bandwidth is bytes moved over
// execution time.
struct TransferRow {
  std::string command;
  int range;  // k of the size range; -1 for every size
  std::uint64_t bytes = 0;
  Summary run;
  double gb_per_s() const { return run.total ? double(bytes) / double(run.total) : 0.0; }  // bytes per ns
};
// "16 KiB - 64 KiB" for range k.
std::string size_range_name(int range);
// The size range of a transfer of `bytes` (0 for 0 to 3 bytes).
int size_range_of(std::uint64_t bytes);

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

// The completed commands of one queue with the offset that puts its device
// clock on CLOCK_MONOTONIC. Queue 0 holds commands of queues the profiler
// did not see made.
struct QueueTrack {
  std::uint32_t id;
  const QueueInfo* info;  // null for queue 0
  std::string name;       // "queue 3 (device)"
  std::int64_t offset_ns;
  std::vector<DeviceRecord> commands;
  // Device nanoseconds in which at least one of its commands ran (commands
  // that overlap, as on an out-of-order queue, count once), and the span
  // from its first command's start to its last command's end.
  std::int64_t busy_ns = 0, span_ns = 0;
  double utilisation() const { return span_ns > 0 ? double(busy_ns) / double(span_ns) : 0.0; }
};

// One thread's host calls as the timeline keeps them: `count` calls of its
// record from the first-th on.
struct ThreadTrack {
  pid_t tid;
  std::string name;  // "main (4711)"
  const ThreadRecord* record;
  std::size_t first, count;
  const HostEvent& event(std::size_t i) const { return record->events.at(first + i); }
};

// One API function's failed calls with one error code (from the timeline's
// records, the only ones that keep results).
struct ErrorRow {
  int slot;
  cl_int code;
  std::uint64_t count;
};

struct ReportData {
  // The run, on CLOCK_MONOTONIC.
  std::int64_t origin_ns = 0;  // the start of the run
  std::int64_t run_ns = 0;     // its length
  std::int64_t start_epoch_ns = 0;  // the start as wall-clock time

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

  // The timeline's tracks.
  std::vector<ThreadTrack> threads;  // threads with kept calls
  std::vector<QueueTrack> queues;    // queues with completed commands
  std::uint64_t host_calls_not_kept = 0;
  std::vector<ErrorRow> errors;  // by function, then code
};

// Gathers it all; called once per report, after the final reading of events.
ReportData gather_report_data(std::uint64_t end_ticks);

// Device nanoseconds as the reports' microseconds.
inline double us_of_ns(double ns) { return ns / 1e3; }

}  // namespace m3dtools
#pragma GCC visibility pop
