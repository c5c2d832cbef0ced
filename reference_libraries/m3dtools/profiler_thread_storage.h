// How a thread's record grows: the appends a shim makes to its own thread's
// storage, in one place, so that the shim's steps do not depend on how that
// storage is laid out. Only the owner thread appends; an entry is whole
// before the count that publishes it.
#pragma once

#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// A host call for the timeline; past the limit it is counted as dropped.
inline void keep_host_event(ThreadRecord* record, const HostEvent& event) {
  if (!record->events) return;  // no timeline
  std::size_t n = record->event_count.load(std::memory_order_relaxed);
  if (n < std::size_t(g_settings.timeline_events)) {
    record->events[n] = event;
    record->event_count.store(n + 1, std::memory_order_release);
  } else {
    record->events_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

// Whether this thread keeps commands awaiting their events at all.
inline bool keeps_commands(const ThreadRecord* record) { return record->pending != nullptr; }

// Whether one more command can await its event.
inline bool has_room_for_command(const ThreadRecord* record) {
  return record->pending_count.load(std::memory_order_relaxed) < std::size_t(g_settings.device_commands);
}

// A command awaiting its event (after has_room_for_command); returns how
// many await reading now.
inline std::size_t keep_command(ThreadRecord* record, const PendingCommand& command) {
  std::size_t n = record->pending_count.load(std::memory_order_relaxed);
  record->pending[n] = command;
  record->pending_count.store(n + 1, std::memory_order_release);
  return n + 1;
}

}  // namespace m3dtools
#pragma GCC visibility pop
