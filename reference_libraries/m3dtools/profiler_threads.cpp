// Thread records, interned kernel names and the reading of completed
// commands' events.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "profiler_log.h"
#include "profiler_objects.h"
#include "profiler_plan.h"
#include "profiler_queues.h"
#include "profiler_state.h"
#include "profiler_utf8.h"

namespace m3dtools {

thread_local constinit ThreadRecord* t_record = nullptr;

namespace {

// Every record, newest first: pushed under records_mutex, read without it.
std::atomic<ThreadRecord*> records{nullptr};
// The records' lock: a leaf lock, taken when a thread takes its record (its
// first call) and when a thread ends, never on the call path after that; it
// excludes the free list's changes and a record's change of hands (its
// spans) from each other, and from the final report (settle_thread_records).
pthread_mutex_t records_mutex = PTHREAD_MUTEX_INITIALIZER;
ThreadRecord* free_records = nullptr;  // under records_mutex
// Its destructor gives a thread's record back when the thread ends.
pthread_key_t record_key;
pthread_once_t record_key_once = PTHREAD_ONCE_INIT;
bool have_record_key = false;

// Interned names: appended under a leaf lock when a kernel is made, read
// without one (an id is published after its text).
constexpr std::uint16_t kMaxNames = 4096;
constexpr std::size_t kNameMax = 96;
char names[kMaxNames][kNameMax];
std::atomic<std::uint16_t> name_count{0};
pthread_mutex_t names_mutex = PTHREAD_MUTEX_INITIALIZER;

// A thread's end: its record goes on the free list for the next thread.
// Once the run is closed (or in a fork child, which closes it and where
// another thread may have held the lock at the fork) the record stays as it
// is: the final report may be reading it.
void give_back(void* value) {
  t_record = nullptr;  // a later call of this thread (from another destructor) takes a record again
  if (g_closed.load(std::memory_order_acquire)) return;
  auto* record = static_cast<ThreadRecord*>(value);
  pthread_mutex_lock(&records_mutex);
  if (!g_closed.load(std::memory_order_relaxed)) {
    record->next_free = free_records;
    free_records = record;
  }
  pthread_mutex_unlock(&records_mutex);
}

constexpr long long kNoLimit = LLONG_MAX;

// The record's new thread, for the timeline's tracks; a thread that kept no
// call takes the place of the one before.
void note_thread(ThreadRecord* record) {
  ThreadSpan span{pid_t(syscall(SYS_gettid)), {}, record->events.count()};
  char name[sizeof span.name_words + 1] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::memcpy(span.name_words, name, sizeof span.name_words);
  record->tid.store(span.tid, std::memory_order_relaxed);
  std::size_t n = record->spans.count();
  if (n && record->spans.at(n - 1).load().first_call == span.first_call) {
    record->spans.at(n - 1).store(span);
  } else {
    record->spans.append(span, kNoLimit);  // if it cannot, its calls count as the thread's before
  }
}

// A new record: its counts, and empty lists that map their space as they
// grow.
ThreadRecord* new_record() {
  void* memory = mmap(nullptr, sizeof(ThreadRecord), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* record = new (memory) ThreadRecord;
  record->next = records.load(std::memory_order_relaxed);
  records.store(record, std::memory_order_release);
  return record;
}

}  // namespace

ThreadRecord* make_thread_record() {
  pthread_once(&record_key_once, [] { have_record_key = pthread_key_create(&record_key, give_back) == 0; });
  pthread_mutex_lock(&records_mutex);
  ThreadRecord* record = nullptr;
  if (free_records && !g_closed.load(std::memory_order_relaxed)) {
    record = free_records;
    free_records = record->next_free;
  } else {
    record = new_record();
  }
  if (record) note_thread(record);
  pthread_mutex_unlock(&records_mutex);
  if (!record) return nullptr;
  if (have_record_key) pthread_setspecific(record_key, record);
  t_record = record;
  return record;
}

ThreadRecord* all_thread_records() { return records.load(std::memory_order_acquire); }

void settle_thread_records() {
  pthread_mutex_lock(&records_mutex);
  pthread_mutex_unlock(&records_mutex);
}

void reset_thread_records() {
  pthread_mutex_lock(&records_mutex);
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    for (HostStat& s : r->host) {
      s.calls = 0, s.total = 0, s.min = ~0ull, s.max = 0;
    }
    r->events_dropped = 0, r->commands_untimed = 0;
    r->events.reset(), r->pending.reset(), r->completed.reset();
    if (std::size_t n = r->spans.count()) {
      ThreadSpan last = r->spans.at(n - 1).load();
      last.first_call = 0;
      r->spans.at(0).store(last);
      r->spans.truncate(1);
    }
  }
  pthread_mutex_unlock(&records_mutex);
}

// The library may be unloaded (when no run started in it, or by a program
// that closes it): no thread that ends later may call into it.
[[gnu::destructor]] static void forget_record_key() {
  if (have_record_key) pthread_key_delete(record_key);
}

void log_no_space(ListKind kind, std::size_t bytes) {
  static std::atomic<bool> logged[4];
  static const char* const kWhat[4] = {"host calls for the timeline", "commands awaiting their events",
                                       "completed commands", "threads' names for the timeline"};
  int k = int(kind);
  if (logged[k].exchange(true, std::memory_order_relaxed)) return;
  M3D_LOG(kLogError, "no room for more %s (%zu bytes could not be mapped): later ones are counted, not kept",
          kWhat[k], bytes);
}

std::uint16_t intern_name(const char* name) {
  if (!name) return 0;
  // A long name is kept cut between characters (the reports must stay
  // valid UTF-8); names that agree up to the cut are one.
  char kept[kNameMax];
  copy_cut(kept, sizeof kept, name);
  pthread_mutex_lock(&names_mutex);
  std::uint16_t n = name_count.load(std::memory_order_relaxed);
  std::uint16_t id = 0;
  for (std::uint16_t i = 0; i < n && !id; ++i)
    if (std::strcmp(names[i], kept) == 0) id = std::uint16_t(i + 1);
  if (!id && n < kMaxNames) {
    std::memcpy(names[n], kept, sizeof kept);
    name_count.store(std::uint16_t(n + 1), std::memory_order_release);
    id = std::uint16_t(n + 1);
  }
  pthread_mutex_unlock(&names_mutex);
  return id;
}

const char* interned_name(std::uint16_t id) {
  return id >= 1 && id <= name_count.load(std::memory_order_acquire) ? names[id - 1] : nullptr;
}

namespace {

// The profiler's own reference to a command's event goes; an application's
// event no longer counts one more reference than the application holds.
void let_go(const PendingCommand& command) {
  if (command.app_event)
    if (ObjectEntry* e = find_object(command.event)) e->flags.fetch_and(std::uint8_t(~kProfilerHolds));
  M3D_DRIVER(clReleaseEvent)(command.event);
}

enum class Reading { timed, not_yet, untimed };
constexpr std::size_t kWaitingScanned = 4;

Reading read_times(const PendingCommand& command, pid_t tid, DeviceRecord* out) {
  cl_ulong end = 0;
  cl_int result = M3D_DRIVER(clGetEventProfilingInfo)(command.event, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr);
  if (result == CL_PROFILING_INFO_NOT_AVAILABLE) {
    cl_int status = CL_COMPLETE;
    M3D_DRIVER(clGetEventInfo)(command.event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
    if (status > CL_COMPLETE) return Reading::not_yet;
    if (status < CL_COMPLETE) return Reading::untimed;  // the command failed
    // Complete since the first question: ask again.
    result = M3D_DRIVER(clGetEventProfilingInfo)(command.event, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr);
  }
  if (result != CL_SUCCESS) return Reading::untimed;
  cl_ulong queued = 0, start = 0;
  if (M3D_DRIVER(clGetEventProfilingInfo)(command.event, CL_PROFILING_COMMAND_QUEUED, sizeof queued, &queued,
                                          nullptr) != CL_SUCCESS ||
      M3D_DRIVER(clGetEventProfilingInfo)(command.event, CL_PROFILING_COMMAND_START, sizeof start, &start,
                                          nullptr) != CL_SUCCESS)
    return Reading::untimed;
  *out = DeviceRecord{command.queue, command.host_start, command.host_end, queued, start, end, command.slot,
                      command.name, tid, command.detail};
  return Reading::timed;
}

// Set while this thread reads events: a callback that the driver runs from
// inside one of those reads (a destructor callback of what an event held)
// and that enqueues again must not start another reading.
thread_local constinit bool t_harvesting = false;

}  // namespace

void harvest(ThreadRecord* record, bool final) {
  if (t_harvesting || !record->pending.count()) return;
  // A thread's own reading never waits: when the final one holds its
  // record, the commands are read there.
  if (final) {
    if (!lock_for_report(record)) return;
  } else if (pthread_mutex_trylock(&record->harvest_mutex) != 0) return;
  t_harvesting = true;
  static_assert(std::is_trivially_copyable_v<PendingCommand>);
  std::size_t n = record->pending.count();
  std::size_t kept = 0, waiting = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Read in place (entries are moved only by this reading, which holds
    // the record's lock), and moved down only when an earlier one went.
    const PendingCommand& command = record->pending.at(i);
    if (!command.event) continue;  // taken by the final reading
    // Commands complete roughly in the order they were enqueued: past a few
    // that have not, the rest are kept unread rather than asked again, and
    // left where they are when nothing before them was taken.
    if (!final && waiting >= kWaitingScanned) {
      if (kept == i) {
        kept = n;
        break;
      }
      record->pending.at(kept++) = command;
      continue;
    }
    // The times go straight into the next completed record, if there is room.
    DeviceRecord* slot = record->completed.slot(g_settings.device_commands);
    DeviceRecord spare;
    Reading reading = read_times(command, record->tid.load(std::memory_order_relaxed), slot ? slot : &spare);
    if (reading == Reading::not_yet && !final) {
      if (kept != i) record->pending.at(kept) = command;
      ++kept;
      ++waiting;
      continue;
    }
    if (reading == Reading::timed && slot)
      record->completed.commit();
    else
      record->commands_untimed.fetch_add(1, std::memory_order_relaxed);
    let_go(command);
    if (final) record->pending.at(i).event = nullptr;
  }
  // Only the owner moves entries; the final reading leaves them in place
  // (the owner may still be appending) and marks what it took.
  // The next reading comes after as many new commands as half of those
  // still waiting (at least 256): moving the waiting ones costs each command
  // the same, however many wait.
  if (!final) {
    if (kept != n) record->pending.truncate(kept);
    record->next_harvest = kept + std::max<std::size_t>(256, kept / 2);
  }
  t_harvesting = false;
  pthread_mutex_unlock(&record->harvest_mutex);
}

void let_go_of_commands_on(ObjectType type, const void* handle) {
  // Inside this thread's own reading (a callback the driver ran from it):
  // that reading holds a record's lock, and the program's release goes on.
  if (t_harvesting || !handle) return;
  cl_command_queue queues[kMostQueues];
  std::size_t n = queues_freed_with(type, handle, queues, kMostQueues);
  if (!n) return;
  for (ThreadRecord* record = all_thread_records(); record; record = record->next) {
    if (!record->pending.count()) continue;
    // As the final reading does: the entries stay in place (the owner may
    // be appending), the ones let go of are marked.
    pthread_mutex_lock(&record->harvest_mutex);
    t_harvesting = true;
    std::size_t count = record->pending.count();
    for (std::size_t i = 0; i < count; ++i) {
      const PendingCommand command = record->pending.at(i);
      if (!command.event || !std::binary_search(queues, queues + n, command.queue)) continue;
      DeviceRecord times;
      if (read_times(command, record->tid.load(std::memory_order_relaxed), &times) != Reading::timed ||
          !record->completed.append(times, g_settings.device_commands))
        record->commands_untimed.fetch_add(1, std::memory_order_relaxed);
      let_go(command);
      record->pending.at(i).event = nullptr;
    }
    t_harvesting = false;
    pthread_mutex_unlock(&record->harvest_mutex);
  }
}

}  // namespace m3dtools
