// What the reports add up, kept as the run goes: per kernel, command type,
// dispatch shape, transfer kind and size, queue and host thread, updated by
// the writer for every command and host call it takes, at a cost that does
// not grow with the run. Only the writer (the profiler's thread, or the
// releasing thread once that has ended) touches them; the reports are
// gathered on the same thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "profiler_queues.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Memory for the aggregates that never fails the writer: the heap's, or
// where the heap refuses (the address space at its ulimit -v), a reserve
// of the profiler's own, from which the map in the middle of an insertion
// finishes it; from then on no new kernel, shape, transfer kind or thread
// gets a row (what it would have held is counted in the rows that stay).
// The library is built without exceptions: a standard container whose
// allocation failed would end the program.
void* aggregate_allocate(std::size_t bytes);
void aggregate_free(void* memory);
bool aggregates_out_of_memory();
template <typename T>
struct AggregateAllocator {
  using value_type = T;
  AggregateAllocator() = default;
  template <typename U>
  AggregateAllocator(const AggregateAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(aggregate_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { aggregate_free(p); }
  template <typename U>
  bool operator==(const AggregateAllocator<U>&) const {
    return true;
  }
};
template <typename K, typename V, typename H = std::hash<K>>
using AggregateMap = std::unordered_map<K, V, H, std::equal_to<K>, AggregateAllocator<std::pair<const K, V>>>;

// Count, total, min and max of a set of times.
struct Summary {
  std::uint64_t count = 0, total = 0, min = ~0ull, max = 0;
  void add(std::uint64_t value) {
    ++count, total += value;
    if (value < min) min = value;
    if (value > max) max = value;
  }
  void add(const Summary& other) {
    count += other.count, total += other.total;
    if (other.min < min) min = other.min;
    if (other.max > max) max = other.max;
  }
  double mean() const { return count ? double(total) / double(count) : 0.0; }
};

// Commands of one kind: execution (start to end) and wait (queued to
// start) of the timed ones, and how many had no device times.
struct CommandTotals {
  Summary run, wait;
  std::uint64_t untimed = 0;
  std::uint64_t bytes = 0;  // moved by the timed ones (transfers)
  std::uint64_t count() const { return run.count + untimed; }
};

// How busy a track was over the run, in a fixed number of bins whose width
// doubles (neighbours merged) whenever the run outgrows them: the same
// memory for a second as for a day.
class BusyBins {
 public:
  static constexpr int kBins = 2048;
  // Adds busy time from `start` to `end`, nanoseconds from the run's start.
  void add(std::int64_t start, std::int64_t end);
  std::int64_t bin_ns() const { return bin_ns_; }
  // Busy nanoseconds in bin b.
  std::uint64_t bin(int b) const { return bins_[b]; }
  // The bins that hold anything are from first() to last() (none when
  // last() <= first()): a page draws a quiet track at little cost.
  int first() const { return first_; }
  int last() const { return last_; }

 private:
  std::int64_t bin_ns_ = 1000000;  // 1 ms: a run of 2 s before the first merge
  int first_ = kBins, last_ = 0;
  std::uint64_t bins_[kBins] = {};
};

// A dispatch shape as the program passed it, with its kernel.
struct ShapeKey {
  std::uint16_t name;
  std::uint8_t dims, given;
  std::uint64_t global[3], local[3], offset[3];
  bool operator==(const ShapeKey& o) const {
    return name == o.name && dims == o.dims && given == o.given && !std::memcmp(global, o.global, sizeof global) &&
           !std::memcmp(local, o.local, sizeof local) && !std::memcmp(offset, o.offset, sizeof offset);
  }
};
struct ShapeHash {
  std::size_t operator()(const ShapeKey& k) const {
    std::uint64_t h = k.name * 0x9e3779b97f4a7c15ull ^ (std::uint64_t(k.dims) << 8 | k.given);
    for (int d = 0; d < 3; ++d) h = (h ^ k.global[d]) * 0x100000001b3ull ^ k.local[d] * 31 ^ k.offset[d] * 131;
    return std::size_t(h ^ (h >> 29));
  }
};
ShapeKey shape_key(std::uint16_t name, const CommandDetail& detail);

// The union of a queue's commands' runs (which on an out-of-order queue
// overlap, and are read as they complete, not as they started): the latest
// runs kept apart, in order, so that a command that comes late merges into
// them; older ones closed into a sum.
class BusyUnion {
 public:
  static constexpr int kKept = 16;
  void add(std::uint64_t start, std::uint64_t end);
  std::uint64_t busy_ns() const;

 private:
  std::uint64_t closed_ns_ = 0;   // runs closed
  std::uint64_t closed_end_ = 0;  // where the latest closed run ended: what lies before it is not added again
  std::uint64_t start_[kKept + 1] = {}, end_[kKept + 1] = {};
  int kept_ = 0;
};

// One queue's commands: how many, its device clock's offset to
// CLOCK_MONOTONIC as its commands bound it, its busy time and bins.
struct QueueTotals {
  std::uint64_t commands = 0, untimed = 0;
  std::int64_t offset_low = INT64_MIN, offset_high = INT64_MAX;  // bounds from queued times
  std::uint64_t first_start = ~0ull, last_end = 0;               // device clock
  BusyUnion busy;
  BusyBins bins;
};

// A record's calls over the run, whichever of its threads made them (one
// at a time): threads that come and go cost one record's totals.
struct RecordStrip {
  char name[48] = "";       // its latest thread's: "main (4711)"
  std::size_t threads = 0;  // threads it served that made calls
  std::uint64_t calls = 0, busy_ns = 0;
  BusyBins bins;
};

struct Aggregates {
  AggregateMap<std::uint16_t, CommandTotals> kernels;       // by interned name
  CommandTotals commands[kSlots];                           // by enqueue function
  AggregateMap<ShapeKey, CommandTotals, ShapeHash> shapes;  // with dispatch_shapes
  AggregateMap<std::uint32_t, CommandTotals> transfers;     // by slot << 8 | size range (255: every size)
  // By queue id (0: made before profiling), kMostQueues + 1 of them mapped
  // at the first command and touched as used; null when none could be.
  QueueTotals* queues = nullptr;
  std::uint32_t queues_used = 0;  // ids below it are made (have had a command, or a higher id has)
  QueueTotals* queue(std::uint32_t id);
  AggregateMap<std::uint32_t, RecordStrip> strips;  // by record number
  std::uint64_t commands_untimed = 0;
  // The last kernel's and shape's totals: a program launches the same one
  // many times in a row, and a comparison costs less than a hash lookup.
  // (The maps' nodes never move.)
  std::uint16_t last_kernel = 0;
  CommandTotals* last_kernel_totals = nullptr;
  ShapeKey last_shape{};
  CommandTotals* last_shape_totals = nullptr;

  // Shapes are the program's to choose: past kMostShapes of them a launch
  // counts in its kernel's row only, and here.
  static constexpr std::size_t kMostShapes = 65536;
  std::uint64_t launches_of_shapes_not_kept = 0;
  // Launches of kernels that found no row (no memory for one).
  std::uint64_t kernel_launches_not_kept = 0;

  // What a timed command of queue `queue` says of its device clock's offset:
  // it was queued within its enqueue call. Before the command is placed, so
  // that no command is placed before its own call.
  void bound_offset(std::uint32_t queue, const DeviceRecord& d, const StreamClock& clock);
  // A command of queue `queue`, its device times put on CLOCK_MONOTONIC by
  // `offset_ns`.
  void add_command(const DeviceRecord& d, std::uint32_t queue, std::int64_t offset_ns, std::int64_t origin_ns);
  // A host call of the record numbered `record`, nanoseconds from the
  // run's start.
  void add_host_call(RecordStrip& record, std::int64_t start, std::int64_t end);
  void clear();
};

// The writer's; made at the first run.
Aggregates& aggregates();

// The size range of a transfer of `bytes` (0 for 0 to 3 bytes): 4^k to
// 4^(k+1) - 1.
int size_range_of(std::uint64_t bytes);
inline constexpr int kEverySize = 255;

}  // namespace m3dtools
#pragma GCC visibility pop
