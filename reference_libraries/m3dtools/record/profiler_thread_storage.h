// How a thread's record hands on what the shims see: the appends a shim
// makes, in one place, so that the shim's steps do not depend on how that
// storage is laid out (rings to the profiler's threads, profiler_ring.h).
// Only the owner thread appends; nothing here waits, locks or allocates but
// a tally's first use.
#pragma once

#include "profiler_wake.h"
#include "profiler_plan.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Room for a host call on its way to the timeline, or null: past the
// limit, or with the ring full, the call is counted as not kept.
inline HostEvent* room_for_host_event(ThreadRecord* record) {
  if (!g_settings.timeline) [[unlikely]]
    return nullptr;
  if (record->calls_offered++ >= std::uint64_t(g_settings.timeline_events)) [[unlikely]] {
    record->calls_past_limit.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  HostEvent* place = record->calls.slot();
  if (!place) [[unlikely]]
    record->calls_no_room.fetch_add(1, std::memory_order_relaxed);
  return place;
}

// The host call written at room_for_host_event() goes on its way.
inline void hand_on_host_event(ThreadRecord* record) {
  if (record->calls.commit()) [[unlikely]]
    nudge_writer();
}

// Whether this thread keeps commands awaiting their events at all.
inline bool keeps_commands(const ThreadRecord*) { return g_plan.device; }

// Room for one more command on its way to the reader, or null.
inline PendingCommand* room_for_command(ThreadRecord* record) { return record->commands.slot(); }

// The command written at room_for_command() goes on its way.
inline void hand_on_command(ThreadRecord* record) {
  if (record->commands.commit()) [[unlikely]]
    nudge_reader();
}

// The next command's id: unique in the run, never 0.
inline std::uint64_t next_command_id(ThreadRecord* record) {
  return (std::uint64_t(record->number) << 40) | ++record->commands_made;
}

// (The reader defines it, collect/profiler_reader.cpp.) Before the program
// releases `handle`, a queue, context or device (of
// ObjectType `type`), which may free what the events of the commands on its
// queues depend on: every thread's commands there are read if complete and
// let go of, else counted without device times. Never waits for a command;
// takes the reader's lock (the driver's lock is not held here).
void let_go_of_commands_on(ObjectType type, const void* handle);

// A command that found no room on its way: counted without device times.
void count_untimed_here(ThreadRecord* record, int slot_number, std::uint16_t name, const CommandDetail& detail);
// Where a thread that could not map a tally of its own counts.
UntimedTally& shared_untimed();
// A failed call, by function and code.
void count_failure(ThreadRecord* record, int slot_number, cl_int code);

}  // namespace m3dtools
#pragma GCC visibility pop
