/*
 * Adds up device commands and host calls into totals by command slot, kernel, shape, transfer size
 * and queue, and spreads their time over a timeline of bins. bound_offset narrows the possible
 * distance between a queue's device clock and the host clock; add_command takes a chosen offset
 * from its caller to place device times on the timeline. When malloc fails, a static reserve
 * completes the insertion under way, and from then on add_command updates existing rows without
 * making new ones. Nothing here takes a lock, so changes must come from one thread at a time.
 */
#include "profiler_aggregates.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "profiler_log.h"

#include "profiler_special_slots.h"

namespace m3dtools {

namespace {

// The reserve: enough for any one insertion's nodes and a rehash of the
// largest map (65,536 shapes).
constexpr std::size_t kReserve = 4 << 20;
alignas(64) unsigned char reserve[kReserve];
std::size_t reserve_used = 0;  // the writer's
// Once set it stays set, even through clear().
bool out_of_memory = false;

}  // namespace

void* aggregate_allocate(std::size_t bytes) {
  if (void* memory = std::malloc(bytes)) return memory;
  if (!out_of_memory) {
    out_of_memory = true;
    M3D_LOG(kLogError,
            "no memory for more rows of the reports' tables: new kernels, shapes and threads from now on "
            "are counted in the rows that exist");
  }
  // Rounding to 64 keeps every block aligned like the reserve itself: 100 bytes take 128.
  bytes = (bytes + 63) & ~std::size_t(63);
  if (bytes > kReserve - reserve_used) std::abort();  // larger than any insertion makes
  void* memory = reserve + reserve_used;
  reserve_used += bytes;
  return memory;
}

void aggregate_free(void* memory) {
  auto* p = static_cast<unsigned char*>(memory);
  if (p >= reserve && p < reserve + kReserve) return;  // the reserve is not given back
  std::free(memory);
}

bool aggregates_out_of_memory() { return out_of_memory; }

// Returns null for an id above kMostQueues or when the mapping fails; a failed mapping is tried
// again at the next call. Totals are constructed in order up to the id, so a first request for
// queue 3 makes 0 to 3.
QueueTotals* Aggregates::queue(std::uint32_t id) {
  if (id > kMostQueues) return nullptr;
  if (!queues) {
    void* memory = mmap(nullptr, sizeof(QueueTotals) * (kMostQueues + 1), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    queues = static_cast<QueueTotals*>(memory);
  }
  // Each queue's totals made at its first command: the pages of queues
  // never used are never touched.
  for (; queues_used <= id; ++queues_used) new (&queues[queues_used]) QueueTotals;
  return &queues[id];
}

// Overlapping intervals add up here, unlike in BusyUnion. The part before time 0 is cut off.
void BusyBins::add(std::int64_t start, std::int64_t end) {
  if (start < 0) start = 0;
  if (end <= start) return;
  // Wider bins until the end fits: each pass halves the bins' number.
  while (end >= bin_ns_ * kBins && bin_ns_ < (INT64_MAX / 2) / kBins) {
    // Works in place because bin b is written only after it was read: old bins 6 and 7 end in bin
    // 3.
    for (int b = 0; b < kBins / 2; ++b) bins_[b] = bins_[2 * b] + bins_[2 * b + 1];
    std::fill(bins_ + kBins / 2, bins_ + kBins, 0);
    bin_ns_ *= 2;
    // The used range is half-open, so its end rounds up: bins 3 to 6, kept as [3, 7), become [1,
    // 4). An empty range stays as it is.
    if (first_ < last_) first_ /= 2, last_ = (last_ + 1) / 2;
  }
  std::int64_t first = std::min<std::int64_t>(kBins - 1, start / bin_ns_);
  std::int64_t last = std::min<std::int64_t>(kBins - 1, end / bin_ns_);
  for (std::int64_t b = first; b <= last; ++b) {
    std::int64_t low = std::max(start, b * bin_ns_), high = std::min(end, (b + 1) * bin_ns_);
    if (b == kBins - 1) high = end;  // what passes the last bin stays in it
    // An end exactly on a bin's edge gives the next bin nothing: with 10 ns bins, 15 to 30 adds 5
    // to bin 1, 10 to bin 2 and skips bin 3.
    if (high > low) {
      bins_[b] += std::uint64_t(high - low);
      first_ = std::min(first_, int(b)), last_ = std::max(last_, int(b) + 1);
    }
  }
}


ShapeKey shape_key(std::uint16_t name, const CommandDetail& d) {
  ShapeKey key{name, d.dims, d.given, {}, {}, {}};
  std::memcpy(key.global, d.global, sizeof key.global);
  std::memcpy(key.local, d.local, sizeof key.local);
  std::memcpy(key.offset, d.offset, sizeof key.offset);
  return key;
}

// Ranges grow by powers of four: 0 to 3 bytes give 0, 4 to 15 give 1, 1024 gives 5. The largest
// result is 31, which fits the low byte of a transfers key.
int size_range_of(std::uint64_t bytes) {
  int range = 0;
  while (bytes >= 4) bytes >>= 2, ++range;
  return range;
}

void Aggregates::bound_offset(std::uint32_t queue, const DeviceRecord& d, const StreamClock& clock) {
  if (!d.timed) return;
  QueueTotals* totals = this->queue(queue);
  if (!totals) return;
  QueueTotals& q = *totals;
  // The device stamped `queued` somewhere between the two host times, so host minus device time
  // lies between these differences. A call from 1000 to 1040 ns with queued at 300 gives 700 to
  // 740; a later 720 to 790 narrows that to 720 to 740.
  q.offset_low = std::max(q.offset_low, clock.to_ns(d.host_start) - std::int64_t(d.queued));
  q.offset_high = std::min(q.offset_high, clock.to_ns(d.host_end) - std::int64_t(d.queued));
}

void Aggregates::add_command(const DeviceRecord& d, std::uint32_t queue, std::int64_t offset_ns,
                             std::int64_t origin_ns) {
  // The stamps are unsigned: without the comparisons, a reversed pair would wrap to a huge
  // duration.
  const std::uint64_t run = d.end > d.start ? d.end - d.start : 0;
  const std::uint64_t wait = d.start > d.queued ? d.start - d.queued : 0;
  auto add = [&](CommandTotals& t) {
    if (!d.timed) {
      ++t.untimed;
      return;
    }
    t.run.add(run), t.wait.add(wait);
    t.bytes += d.detail.bytes;
  };
  if (!d.timed) ++commands_untimed;
  add(commands[d.slot]);
  if (d.name) {
    // Repeated launches of one kernel skip the lookup. A null pointer means the last kernel got no
    // row, so it is looked up again.
    if (d.name != last_kernel || !last_kernel_totals) {
      auto found = kernels.find(d.name);
      last_kernel_totals = found != kernels.end()       ? &found->second
                           : aggregates_out_of_memory() ? nullptr
                                                        : &kernels[d.name];
      last_kernel = d.name;
    }
    if (last_kernel_totals) add(*last_kernel_totals);
    else ++kernel_launches_not_kept;
    if (d.detail.dims) {
      const ShapeKey key = shape_key(d.name, d.detail);
      if (!last_shape_totals || !(key == last_shape)) {
        auto found = shapes.find(key);
        CommandTotals* totals = nullptr;
        if (found != shapes.end()) totals = &found->second;
        else if (shapes.size() < kMostShapes && !aggregates_out_of_memory()) totals = &shapes[key];
        // A shape without a row leaves the cached one in place, so key and pointer always match.
        if (totals) last_shape = key, last_shape_totals = totals;
        else ++launches_of_shapes_not_kept;
        if (totals) add(*totals);
      } else {
        add(*last_shape_totals);
      }
    }
  }
  if (role_of(d.slot) == SlotRole::transfers) {
    // Each transfer counts twice, in its slot's row for every size and in the row of its size
    // range.
    for (std::uint32_t key : {std::uint32_t(d.slot) << 8 | kEverySize,
                              std::uint32_t(d.slot) << 8 | std::uint32_t(size_range_of(d.detail.bytes))}) {
      auto found = transfers.find(key);
      if (found != transfers.end()) add(found->second);
      else if (!aggregates_out_of_memory()) add(transfers[key]);
    }
  }
  QueueTotals* totals = this->queue(queue);
  if (!totals) return;
  QueueTotals& q = *totals;
  ++q.commands;
  if (!d.timed) {
    ++q.untimed;
    return;
  }
  const std::uint64_t end = std::max(d.start, d.end);
  q.first_start = std::min(q.first_start, d.start);
  q.last_end = std::max(q.last_end, end);
  q.busy.add(d.start, end);
  q.bins.add(std::int64_t(d.start) + offset_ns - origin_ns, std::int64_t(end) + offset_ns - origin_ns);
}

// Kept runs are sorted and disjoint, and runs that merely touch are merged. With 10-20 and 30-40
// kept, adding 15-35 leaves the single run 10-40.
void BusyUnion::add(std::uint64_t start, std::uint64_t end) {
  // What lies before the latest closed run may overlap a closed run: it is
  // left out (a command later than sixteen runs after it, rare).
  start = std::max(start, closed_end_);
  if (end <= start) return;
  // The kept runs it touches, first to last: merged into one with it.
  int first = 0;
  while (first < kept_ && end_[first] < start) ++first;
  int last = first;
  while (last < kept_ && start_[last] <= end) ++last;  // one past
  if (first < last) {
    start = std::min(start, start_[first]), end = std::max(end, end_[last - 1]);
    const int gone = last - first - 1;
    for (int i = first + 1; i + gone < kept_; ++i) start_[i] = start_[i + gone], end_[i] = end_[i + gone];
    kept_ -= gone;
  } else {
    // Moves from the top down so that no run is overwritten before it is copied; the arrays need
    // room for kKept + 1 runs until the oldest is closed.
    for (int i = kept_; i > first; --i) start_[i] = start_[i - 1], end_[i] = end_[i - 1];
    ++kept_;
  }
  start_[first] = start, end_[first] = end;
  if (kept_ > kKept) {  // the oldest run is closed
    closed_ns_ += end_[0] - start_[0];
    closed_end_ = end_[0];
    for (int i = 0; i + 1 < kept_; ++i) start_[i] = start_[i + 1], end_[i] = end_[i + 1];
    --kept_;
  }
}

std::uint64_t BusyUnion::busy_ns() const {
  std::uint64_t busy = closed_ns_;
  for (int i = 0; i < kept_; ++i) busy += end_[i] - start_[i];
  return busy;
}

void Aggregates::add_host_call(RecordStrip& strip, std::int64_t start, std::int64_t end) {
  ++strip.calls;
  // A plain sum: overlapping calls on one strip count in full.
  if (end > start) strip.busy_ns += std::uint64_t(end - start);
  strip.bins.add(start, end);
}

void Aggregates::clear() {
  kernels.clear();
  for (CommandTotals& c : commands) c = CommandTotals{};
  shapes.clear();
  // These pointers lead into the maps just emptied and must not outlive their rows.
  last_kernel = 0, last_kernel_totals = nullptr, last_shape_totals = nullptr;
  transfers.clear();
  for (std::uint32_t q = 0; q < queues_used; ++q) queues[q] = QueueTotals{};
  queues_used = 0;
  kernel_launches_not_kept = 0;
  strips.clear();
  commands_untimed = 0;
  launches_of_shapes_not_kept = 0;
}

Aggregates& aggregates() {
  // Made on first use and never destroyed: the writer may run at exit,
  // after static destructors have begun.
  alignas(Aggregates) static unsigned char space[sizeof(Aggregates)];
  static Aggregates* made = new (space) Aggregates;
  return *made;
}

}  // namespace m3dtools
