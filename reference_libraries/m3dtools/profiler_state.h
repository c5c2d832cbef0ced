// What the profiler keeps while a program runs. Everything a shim writes is
// its own thread's: a ThreadRecord, found through one thread-local pointer
// and made on the thread's first call; nothing is locked or allocated on the
// call path after that. Reports are made from all records at the end.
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

// The settings of this run; written before the shim tier can be selected.
extern Settings g_settings;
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
// Set by the final report: no reading of events but the last one.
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

// One host call on the timeline.
struct HostEvent {
  std::uint64_t start, end;  // ticks
  std::uintptr_t arg0, arg1;
  std::int32_t result;
  std::uint16_t slot;
  std::uint16_t name;  // an interned kernel name + 1, or 0
};

// What a command's arguments say of its work, taken at enqueue of a call
// the driver accepted: a launch's shape (sizes past its dimensions are 1,
// offsets 0; local sizes all 0 when the driver chose them) and the bytes a
// transfer moves. A small fixed record: nothing is allocated for it.
struct CommandDetail {
  std::uint64_t bytes = 0;
  std::uint64_t global[3] = {}, offset[3] = {};
  std::uint32_t local[3] = {};
  std::uint8_t dims = 0;  // 0: not a launch
};

// A device command whose event the profiler reads once it completes.
struct PendingCommand {
  cl_event event;
  cl_command_queue queue;
  std::uint64_t host_start, host_end;  // ticks of the enqueue call
  std::uint16_t slot;
  std::uint16_t name;  // an interned kernel name + 1, or 0
  bool app_event;      // the program's own event, which the profiler retained
  CommandDetail detail;
};

// A completed command's device times (the device's clock, nanoseconds).
struct DeviceRecord {
  cl_command_queue queue;
  std::uint64_t host_start, host_end;
  std::uint64_t queued, start, end;
  std::uint16_t slot;
  std::uint16_t name;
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
                      {__atomic_load_n(&name_words[0], __ATOMIC_RELAXED), __atomic_load_n(&name_words[1], __ATOMIC_RELAXED)},
                      __atomic_load_n(&first_call, __ATOMIC_RELAXED)};
  }
};

// What one thread keeps; when the thread ends, its record (its counts, what
// it kept and the space for more) passes whole to the next thread that
// starts calling, so threads that come and go cost no more than those alive
// at once. Records are never freed.
struct ThreadRecord {
  // Host calls for the timeline (limit g_settings.timeline_events), and
  // those past it. The owner appends (profiler_thread_storage.h); first in
  // the record, so that an append addresses the list as it does the record.
  ChunkedList<HostEvent, 256, ListKind::host_calls> events;
  std::atomic<std::uint64_t> events_dropped{0};

  HostStat host[kSlots];

  // Commands awaiting their events (limit g_settings.device_commands):
  // appended by the owner without a lock. Reading the events (which
  // reorders them) and the completed records are guarded by harvest_mutex,
  // which the owner's reading only tries (it never waits for it) and the
  // final reading takes. It is held across the driver's event queries and
  // releases, which do not block; a callback they run does not read again
  // on the same thread.
  ChunkedList<PendingCommand, 256, ListKind::pending_commands> pending;
  std::size_t next_harvest = 256;
  std::uint32_t untimed_since_reading = 0;  // the owner's: commands past the limit since its last reading
  pthread_mutex_t harvest_mutex = PTHREAD_MUTEX_INITIALIZER;
  ChunkedList<DeviceRecord, 256, ListKind::completed_commands> completed;  // limit g_settings.device_commands
  std::atomic<std::uint64_t> commands_untimed{0};

  // The threads this record served, in turn; written under the records'
  // lock when a thread takes the record, read once the run is closed.
  ChunkedList<ThreadSpan, 64, ListKind::threads> spans;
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

// Reads the events of the completed commands of `record`: all of them at
// the end (`final`), else those that are done.
void harvest(ThreadRecord* record, bool final);

// Takes record->harvest_mutex for a reading of every record (the final one,
// a report's); false, with nothing taken, once a stop signal is answered and
// it is held, since the holder may be the thread the signal interrupted.
bool lock_for_report(ThreadRecord* record);

// Before the program releases `handle`, a queue, context or device (of
// ObjectType `type`), which may free what the events of the commands on its
// queues depend on: every thread's commands there are read if complete and
// let go of, else counted without device times. Never waits for a command;
// takes each record's harvest_mutex in turn, as the final reading does.
void let_go_of_commands_on(ObjectType type, const void* handle);

}  // namespace m3dtools
#pragma GCC visibility pop
