// The reader: a thread of the profiler's own that takes each thread's
// commands from its ring and reads their events as they complete, so that
// what waits is what is in flight, whatever the length of the run. What it
// reads, timed or not, goes to the writer through one ring.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "profiler_reader.h"
#include "profiler_handoff.h"
#include "profiler_own_thread.h"
#include "profiler_wake.h"
#include "profiler_service.h"
#include "profiler_write_pass.h"
#include "profiler_log.h"
#include "profiler_queues.h"
#include "profiler_state.h"

namespace m3dtools {

namespace {

// The reader's lock: held by whoever consumes the threads' command rings,
// keeps their in-flight lists and produces into the ring to the writer (the
// reader's passes, a release's letting go, the final reading). Taken with
// no other lock of the profiler's held, never by the writer, and held
// across the driver's event queries and releases (which take the driver's
// lock after it, and neither block nor wait for this thread); a callback
// they run on this thread does not take it again (t_reading).
pthread_mutex_t reader_mutex = PTHREAD_MUTEX_INITIALIZER;
thread_local constinit bool t_reading = false;


std::atomic<bool> reader_quit{false};
bool reader_running = false;
pthread_t reader_thread;


// A command read goes to the writer; while the writer is behind, the reader
// (never the program, which reaches here only at a release) waits for room.
void hand_to_writer(const DeviceRecord& d) {
  bool nudge = false;
  while (!read_commands().push(d, &nudge)) {
    if (!writer_running()) {
      write_pass(true);  // at the end, or with no writer thread: this thread writes
      continue;
    }
    nudge_writer();
    timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
  }
  if (nudge) nudge_writer();
}

DeviceRecord untimed_record(const PendingCommand& c, pid_t tid) {
  return DeviceRecord{c.queue, c.host_start, c.host_end, 0, 0, 0, c.id, c.slot, c.name, false, c.flow, tid, c.detail};
}

void hand_untimed(const PendingCommand& c, pid_t tid) { hand_to_writer(untimed_record(c, tid)); }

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
  cl_int result =
      M3D_DRIVER(clGetEventProfilingInfo)(command.event, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr);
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
      M3D_DRIVER(clGetEventProfilingInfo)(command.event, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr) !=
          CL_SUCCESS)
    return Reading::untimed;
  *out = DeviceRecord{command.queue, command.host_start, command.host_end, queued, start,        end,
                      command.id,    command.slot,       command.name,     true,   command.flow, tid,
                      command.detail};
  return Reading::timed;
}

// Under reader_mutex: the record's new commands into its in-flight list;
// past the limit a command is counted without device times.
void take_commands(ThreadRecord* record) {
  const pid_t tid = record->tid.load(std::memory_order_relaxed);
  for (std::size_t n = record->commands.waiting(); n; n = record->commands.waiting()) {
    for (std::size_t i = 0; i < n; ++i) {
      const PendingCommand& c = record->commands.peek(i);
      if (!record->in_flight.append(c, g_settings.device_commands)) {
        hand_untimed(c, tid);
        let_go(c);
      }
    }
    record->commands.take(n);
  }
}

// Under reader_mutex: the record's commands that completed, read and let
// go of; at the end (`final`) every one, those not complete untimed.
// Commands complete roughly in the order they were enqueued: past a few
// that have not, the rest wait for the next pass.
void read_in_flight(ThreadRecord* record, bool final) {
  const std::size_t n = record->in_flight.count();
  if (!n) return;
  const pid_t tid = record->tid.load(std::memory_order_relaxed);
  std::size_t kept = 0, waiting = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const PendingCommand command = record->in_flight.at(i);
    if (!command.event) continue;  // let go of by a release
    if (!final && waiting >= kWaitingScanned) {
      if (kept == i) {  // nothing before was taken: the rest stays where it is
        kept = n;
        break;
      }
      record->in_flight.at(kept++) = command;
      continue;
    }
    DeviceRecord times;
    Reading reading = read_times(command, tid, &times);
    if (reading == Reading::not_yet && !final) {
      record->in_flight.at(kept++) = command;
      ++waiting;
      continue;
    }
    if (reading == Reading::timed) hand_to_writer(times);
    else hand_untimed(command, tid);
    let_go(command);
  }
  record->in_flight.truncate(kept);
}

bool anything_in_flight() {
  for (ThreadRecord* r = all_thread_records(); r; r = r->next)
    if (r->in_flight.count() || r->commands.waiting()) return true;
  return false;
}

void reader_pass(bool final) {
  pthread_mutex_lock(&reader_mutex);
  t_reading = true;
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    take_commands(r);
    read_in_flight(r, final);
  }
  t_reading = false;
  pthread_mutex_unlock(&reader_mutex);
}

// Passes the reader thread has made, for a last one asked at a stop signal.
std::atomic<std::uint32_t> passes{0};

void* reader_loop(void*) {
  while (!reader_quit.load(std::memory_order_acquire)) {
    std::uint32_t seen = g_reader_wake.seen();
    reader_pass(false);
    passes.fetch_add(1, std::memory_order_release);
    // Often while commands are in flight; else until a thread's ring fills
    // a quarter (it nudges), or a while.
    timespec timeout{0, anything_in_flight() ? 1000000 : 50000000};
    if (!reader_quit.load(std::memory_order_acquire)) g_reader_wake.wait(seen, &timeout);
  }
  return nullptr;
}

}  // namespace


void start_reader() {
  reader_quit.store(false);
  read_commands().reset();
  int failed = start_own_thread(&reader_thread, reader_loop, "m3d-reader");
  reader_running = failed == 0;
  if (failed) {
    M3D_LOG(kLogError,
            "no reader thread (%s): device times are read at the end only, and commands past what "
            "the threads' rings hold are counted without them",
            std::strerror(failed));
    return;
  }
}

void stop_reader() {
  if (reader_running) {
    reader_quit.store(true, std::memory_order_release);
    g_reader_wake.wake();
    pthread_join(reader_thread, nullptr);
    reader_running = false;
  }
  reader_pass(true);
}

void reader_in_fork_child() { reader_running = false; }  // it stayed in the parent


bool reader_last_pass(std::int64_t wait_ns) {
  if (!reader_running) return false;
  // A pass that starts after this call: the one under way may have taken
  // the rings before the commands now there.
  const std::uint32_t start = passes.load(std::memory_order_acquire);
  g_reader_wake.wake();
  for (std::int64_t waited = 0; waited < wait_ns; waited += 1000000) {
    if (passes.load(std::memory_order_acquire) - start >= 2) return true;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

void count_unread_untimed(void (*add)(const DeviceRecord&, void*), void* context) {
  // A few tries: the reader holds its lock only for a pass, unless it is
  // inside the driver waiting for a lock the interrupted thread holds.
  bool locked = false;
  for (int tries = 0; tries < 200 && !(locked = pthread_mutex_trylock(&reader_mutex) == 0); ++tries) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (!locked) {
    M3D_LOG(kLogError, "the reader is held up: the commands it has not read are not counted");
    return;
  }
  for (ThreadRecord* record = all_thread_records(); record; record = record->next) {
    const pid_t tid = record->tid.load(std::memory_order_relaxed);
    for (std::size_t i = 0, n = record->in_flight.count(); i < n; ++i) {
      const PendingCommand& command = record->in_flight.at(i);
      if (command.event) add(untimed_record(command, tid), context);  // null: let go of by a release
    }
    record->in_flight.truncate(0);
    const std::size_t waiting = record->commands.waiting();
    for (std::size_t i = 0; i < waiting; ++i) add(untimed_record(record->commands.peek(i), tid), context);
    record->commands.take(waiting);
  }
  pthread_mutex_unlock(&reader_mutex);
}

void let_go_of_commands_on(ObjectType type, const void* handle) {
  // Inside this thread's own reading (a callback the driver ran from it):
  // that reading holds the lock, and the program's release goes on.
  if (t_reading || !handle) return;
  cl_command_queue queues[kMostQueues];
  std::size_t n = queues_freed_with(type, handle, queues, kMostQueues);
  if (!n) return;
  pthread_mutex_lock(&reader_mutex);
  t_reading = true;
  for (ThreadRecord* record = all_thread_records(); record; record = record->next) {
    take_commands(record);
    const pid_t tid = record->tid.load(std::memory_order_relaxed);
    for (std::size_t i = 0, count = record->in_flight.count(); i < count; ++i) {
      PendingCommand& command = record->in_flight.at(i);
      if (!command.event || !std::binary_search(queues, queues + n, command.queue)) continue;
      DeviceRecord times;
      if (read_times(command, tid, &times) == Reading::timed) hand_to_writer(times);
      else hand_untimed(command, tid);
      let_go(command);
      command.event = nullptr;
    }
  }
  t_reading = false;
  pthread_mutex_unlock(&reader_mutex);
}

}  // namespace m3dtools
