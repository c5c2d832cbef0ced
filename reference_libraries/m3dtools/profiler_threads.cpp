// Thread records, interned kernel names and the reading of completed
// commands' events.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "profiler_objects.h"
#include "profiler_plan.h"
#include "profiler_queues.h"
#include "profiler_state.h"
#include "profiler_utf8.h"

namespace m3dtools {

thread_local constinit ThreadRecord* t_record = nullptr;

namespace {

std::atomic<ThreadRecord*> records{nullptr};

template <typename T>
T* reserve(long long count) {
  if (count <= 0) return nullptr;
  void* memory = mmap(nullptr, std::size_t(count) * sizeof(T), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<T*>(memory);
}

// Interned names: appended under a leaf lock when a kernel is made, read
// without one (an id is published after its text).
constexpr std::uint16_t kMaxNames = 4096;
constexpr std::size_t kNameMax = 96;
char names[kMaxNames][kNameMax];
std::atomic<std::uint16_t> name_count{0};
pthread_mutex_t names_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

ThreadRecord* make_thread_record() {
  // The first call of a thread: its record and the space its timeline and
  // commands may use (reserved, backed only as it is written).
  auto* record = new (std::nothrow) ThreadRecord;
  if (!record) return nullptr;
  record->events = reserve<HostEvent>(g_settings.timeline ? g_settings.timeline_events : 0);
  if (g_plan.device) {
    record->pending = reserve<PendingCommand>(g_settings.device_commands);
    record->completed = reserve<DeviceRecord>(g_settings.device_commands);
  }
  record->next_harvest = 256;
  record->tid = pid_t(syscall(SYS_gettid));
  pthread_getname_np(pthread_self(), record->name, sizeof record->name);
  ThreadRecord* head = records.load(std::memory_order_relaxed);
  do record->next = head;
  while (!records.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
  t_record = record;
  return record;
}

ThreadRecord* all_thread_records() { return records.load(std::memory_order_acquire); }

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
  if (!record->pending || t_harvesting) return;
  // A thread's own reading never waits: when the final one holds its
  // record, the commands are read there.
  if (final) {
    if (!lock_for_report(record)) return;
  } else if (pthread_mutex_trylock(&record->harvest_mutex) != 0) return;
  t_harvesting = true;
  static_assert(std::is_trivially_copyable_v<PendingCommand>);
  std::size_t n = record->pending_count.load(std::memory_order_acquire);
  std::size_t kept = 0, waiting = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Read in place (entries are moved only by this reading, which holds
    // the record's lock), and moved down only when an earlier one went.
    const PendingCommand& command = record->pending[i];
    if (!command.event) continue;  // taken by the final reading
    // Commands complete roughly in the order they were enqueued: past a few
    // that have not, the rest are kept unread rather than asked again.
    if (!final && waiting >= kWaitingScanned) {
      if (kept != i) record->pending[kept] = command;
      ++kept;
      continue;
    }
    // The times go straight into the next completed record, if there is room.
    bool room = record->completed_count < std::size_t(g_settings.device_commands);
    DeviceRecord spare;
    Reading reading = read_times(command, record->tid, room ? &record->completed[record->completed_count] : &spare);
    if (reading == Reading::not_yet && !final) {
      if (kept != i) record->pending[kept] = command;
      ++kept;
      ++waiting;
      continue;
    }
    if (reading == Reading::timed && room)
      ++record->completed_count;
    else
      record->commands_untimed.fetch_add(1, std::memory_order_relaxed);
    let_go(command);
    if (final) record->pending[i].event = nullptr;
  }
  // Only the owner moves entries; the final reading leaves them in place
  // (the owner may still be appending) and marks what it took.
  if (!final) {
    record->pending_count.store(kept, std::memory_order_release);
    record->next_harvest = kept + 256;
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
    if (!record->pending) continue;
    // As the final reading does: the entries stay in place (the owner may
    // be appending), the ones let go of are marked.
    pthread_mutex_lock(&record->harvest_mutex);
    t_harvesting = true;
    std::size_t count = record->pending_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      const PendingCommand command = record->pending[i];
      if (!command.event || !std::binary_search(queues, queues + n, command.queue)) continue;
      DeviceRecord times;
      if (read_times(command, record->tid, &times) == Reading::timed &&
          record->completed_count < std::size_t(g_settings.device_commands))
        record->completed[record->completed_count++] = times;
      else
        record->commands_untimed.fetch_add(1, std::memory_order_relaxed);
      let_go(command);
      record->pending[i].event = nullptr;
    }
    t_harvesting = false;
    pthread_mutex_unlock(&record->harvest_mutex);
  }
}

}  // namespace m3dtools
