// What the profiler keeps while a program runs. Everything a shim writes is
// its own thread's: a ThreadRecord, found through one thread-local pointer
// and made on the thread's first call; nothing is locked or allocated on the
// call path after that. The profiler's own threads take what a record
// hands on (host calls, commands) as the run goes (profiler_collect.h).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kx_signatures.h"
#include "profiler_chunks.h"
#include "profiler_clock.h"
#include "profiler_objects.h"
#include "profiler_ring.h"
#include "profiler_settings.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Slot numbers by API name: slot::clFinish.
namespace slot {
enum : int {
#define KX_API(slot, name, ...) name = slot,
#include "kx_api.def"
};
}  // namespace slot

inline constexpr int kSlots = 0
#define KX_API(slot, name, ...) +1
#include "kx_api.def"
    ;
// The API functions' names by slot (NUL-terminated: .data() is a C string).
inline constexpr std::string_view kFunctionNames[kSlots] = {
#define KX_API(slot, name, ...) #name,
#include "kx_api.def"
};

// The front library's driver-tier members (mCLDrvAPI_<name>), from its
// symbol service, by slot: where every shim forwards to.
extern void* g_driver_tier[kSlots];
template <int Slot, typename Signature>
Signature* driver_function() {
  return reinterpret_cast<Signature*>(g_driver_tier[Slot]);
}
#define M3D_DRIVER(name) (::m3dtools::driver_function<::m3dtools::slot::name, kx_sig::name>())

// The library's table switch (1: the shim tier, else the driver tier).
extern void (*g_select_tier)(int);

// Which shim each slot runs, chosen at the start of a run from the plan
// and what the function's full shim does (kSlotTraits; choose_slot_modes).
// kChecked and kTimedChecked: the error line's test of the result, without
// and with host timing, where nothing else needs the full shim.
enum : std::uint8_t { kForward = 0, kHostTimingOnly = 1, kFull = 2, kChecked = 3, kTimedChecked = 4, kModes = 5 };
extern std::uint8_t g_slot_mode[kSlots];
// Where each slot's exported shim jumps: its mode's shim, or the driver tier.
extern void* g_slot_entry[kSlots];
// Sets a slot's mode and entry (after g_driver_tier is filled in).
void set_slot_mode(int slot_number, std::uint8_t mode);
inline constexpr std::uint8_t kTraitCommand = 1;  // enqueues a command, or waits for commands
inline constexpr std::uint8_t kTraitObjects = 2;  // makes objects
inline constexpr std::uint8_t kTraitHides = 4;    // answers what the profiler must keep from the program
inline constexpr std::uint8_t kTraitStart = 8;    // the first call of a run
inline constexpr std::uint8_t kTraitBuilds = 16;  // builds, compiles or links a program
inline constexpr std::uint8_t kTraitCounts = 32;  // retains or releases an object: its count, for the leak report
extern const std::uint8_t kSlotTraits[kSlots];
extern Calibration g_clock;
// Set when the run ends (its release, a stop signal, a fork child): no
// reading of events but the last one.
extern std::atomic<bool> g_closed;
// Set when the run starts paused: the first shim call selects the driver tier.
extern std::atomic<bool> g_pause_at_start;

// How the timeline shows the first two arguments of each function.
inline constexpr std::uint8_t kKeyNone = 0, kKeyHex = 1, kKeyDecimal = 2;
extern const std::uint8_t kKeyKinds[kSlots][2];

// Per function and thread; written only by the thread that owns it.
struct HostStat {
  std::atomic<std::uint64_t> calls{0}, total{0}, min{~0ull}, max{0};
};

// One host call on its way to the timeline.
struct HostEvent {
  std::uint64_t start, end;  // ticks
  std::uintptr_t arg0, arg1;
  std::uint64_t command;  // the id of the command it enqueued, or 0
  std::int32_t result;
  std::uint16_t slot;
  std::uint16_t name;  // an interned kernel name + 1, or 0
};

// What a command's arguments say of its work, taken at enqueue of a call
// the driver accepted: a launch's shape as the program passed it (sizes
// past its dimensions are 1, offsets 0; a size list the program left null
// is flagged, not read: a null global size is an empty launch) and the bytes
// a transfer moves. A small fixed record: nothing is allocated for it.
struct CommandDetail {
  static constexpr std::uint8_t kGlobal = 1, kLocal = 2, kOffset = 4;  // the lists given
  std::uint64_t bytes = 0;
  std::uint64_t global[3] = {}, local[3] = {}, offset[3] = {};
  std::uint8_t dims = 0;   // 0: not a launch
  std::uint8_t given = 0;  // kGlobal | kLocal | kOffset
};

// A device command whose event the profiler reads once it completes.
struct PendingCommand {
  cl_event event;
  cl_command_queue queue;
  std::uint64_t host_start, host_end;  // ticks of the enqueue call
  std::uint64_t id;                    // unique in the run: the record's number and its count of commands
  std::uint16_t slot;
  std::uint16_t name;  // an interned kernel name + 1, or 0
  bool app_event;      // the program's own event, which the profiler retained
  bool flow;           // its enqueue call is on the timeline, with a flow to it
  CommandDetail detail;
};

// A command as the reports count it: its device times (the device's clock,
// nanoseconds), or none (`timed` false: it failed, was still running when
// its queue went or the run ended, or found no room on its way).
struct DeviceRecord {
  cl_command_queue queue;
  std::uint64_t host_start, host_end;
  std::uint64_t queued, start, end;
  std::uint64_t id;
  std::uint16_t slot;
  std::uint16_t name;
  bool timed;
  bool flow;
  pid_t tid;  // the thread that enqueued it
  CommandDetail detail;
};

// The thread a record serves from its first_call-th kept host call on: a
// record passes to a new thread when its own ends.
// The last span is rewritten in place when a thread that kept no call hands
// the record on, while a periodic report may read it: its words are read and
// written one by one, without tearing any (a report shows the one thread or
// the other).
struct ThreadSpan {
  pid_t tid;
  std::uint64_t name_words[2];  // the thread's name, NUL-padded
  std::size_t first_call;
  void store(const ThreadSpan& from) {
    __atomic_store_n(&tid, from.tid, __ATOMIC_RELAXED);
    __atomic_store_n(&name_words[0], from.name_words[0], __ATOMIC_RELAXED);
    __atomic_store_n(&name_words[1], from.name_words[1], __ATOMIC_RELAXED);
    __atomic_store_n(&first_call, from.first_call, __ATOMIC_RELAXED);
  }
  ThreadSpan load() const {
    return ThreadSpan{__atomic_load_n(&tid, __ATOMIC_RELAXED),
                      {__atomic_load_n(&name_words[0], __ATOMIC_RELAXED),
                       __atomic_load_n(&name_words[1], __ATOMIC_RELAXED)},
                      __atomic_load_n(&first_call, __ATOMIC_RELAXED)};
  }
};

// Commands a thread could not hand on (its ring full): counted without
// device times by what the reports group them by. Made on the first such
// command; written by the owner only, read by the reports.
struct UntimedTally {
  static constexpr std::size_t kEntries = 1024;
  struct Entry {
    std::uint16_t slot, name;
    CommandDetail detail;  // bytes zero: untimed commands add no bandwidth
    std::atomic<std::uint64_t> count{0};
  };
  std::atomic<std::size_t> used{0};
  Entry entries[kEntries];
  std::atomic<std::uint64_t> unkept{0};  // past the entries: counted by command type alone
  std::atomic<std::uint64_t> unkept_by_slot[kSlots] = {};
};

// Failed calls by function and error code, counted on the failure's path.
struct ErrorTally {
  static constexpr std::size_t kEntries = 64;
  struct Entry {
    std::uint16_t slot;
    std::int32_t code;
    std::atomic<std::uint64_t> count{0};
  };
  std::atomic<std::size_t> used{0};
  Entry entries[kEntries];
  std::atomic<std::uint64_t> unkept{0};  // failures past the entries
};

// What one thread keeps; when the thread ends, its record (its counts, its
// rings and what waits in them) passes whole to the next thread that
// starts calling, so threads that come and go cost no more than those alive
// at once. Records are never freed.
struct ThreadRecord {
  HostStat host[kSlots];

  // Host calls on their way to the timeline, taken by the profiler's
  // writer as the run goes; past g_settings.timeline_events of them, or
  // with the ring full, a call is counted instead.
  Ring<HostEvent, 8192, ListKind::host_calls> calls;
  std::uint64_t calls_offered = 0;  // the owner's: calls meant for the timeline
  std::atomic<std::uint64_t> calls_past_limit{0}, calls_no_room{0};

  // Commands awaiting their events, taken by the profiler's reader as the
  // run goes (its side under the reader's lock); with the ring full a
  // command is counted in `untimed` instead.
  Ring<PendingCommand, 16384, ListKind::pending_commands> commands;
  std::uint64_t commands_made = 0;  // the owner's, for ids
  std::uint32_t number = 0;         // the record's, for ids: 1, 2, ... in the order made
  UntimedTally* untimed = nullptr;  // published with release once made

  ErrorTally errors;

  // The reader's: commands taken from the ring whose events it has not
  // read yet (limit g_settings.device_commands), under its lock.
  ChunkedList<PendingCommand, 256, ListKind::pending_commands> in_flight;

  // The threads this record served, in turn, numbered from 0 in the run:
  // span i is spans[i % kSpans] while the writer has not passed it. Written
  // under the records' lock when a thread takes the record (spans_made
  // published after the span); first_call counts calls.produced(). Only the
  // spans from the writer's on are kept: a thread finds no room here while
  // the writer is kSpans threads behind, and takes another record.
  static constexpr std::size_t kSpans = 1024;
  ThreadSpan spans[kSpans];  // mapped zero, touched as used
  std::atomic<std::size_t> spans_made{0};
  bool span_room() const {
    return spans_made.load(std::memory_order_relaxed) - writer_span.load(std::memory_order_acquire) < kSpans;
  }
  ThreadSpan& span(std::size_t i) { return spans[i % kSpans]; }
  const ThreadSpan& span(std::size_t i) const { return spans[i % kSpans]; }

  // The writer's: the span it is at as it takes host calls (published for
  // span_room once it is done with those before), and the span whose
  // thread it described last (+ 1; 0: none).
  std::atomic<std::size_t> writer_span{0};
  std::size_t writer_described = 0;
  std::atomic<pid_t> tid{0};          // the thread it serves now
  ThreadRecord* next = nullptr;       // every record, newest first
  ThreadRecord* next_free = nullptr;  // records whose thread ended, under the records' lock
};

// Ticks at the start of this run.
std::uint64_t run_start();

// This thread's record, taken on its first call: one whose thread ended, or
// a new one.
ThreadRecord* make_thread_record();
// constinit: no thread-local initialiser to run, so no wrapper call per use.
[[gnu::tls_model("initial-exec")]] extern thread_local constinit ThreadRecord* t_record;
inline ThreadRecord* this_thread() {
  ThreadRecord* record = t_record;
  if (!record) [[unlikely]]
    record = make_thread_record();
  return record;
}
// Every record made so far, newest first; records are never freed.
ThreadRecord* all_thread_records();
// Called once g_closed is set, before the final reading: waits out a thread
// that is taking or giving back a record, after which no record changes
// hands (a thread that ends leaves its record as it is).
void settle_thread_records();
// For a new run in the same process: every record empty, each serving the
// thread it served last.
void reset_thread_records();

// Kernel names, interned when kernels are made: 1-based ids, 0 for none.
std::uint16_t intern_name(const char* name);
const char* interned_name(std::uint16_t id);

}  // namespace m3dtools
#pragma GCC visibility pop
