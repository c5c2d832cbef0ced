// How a thread's record grows: the appends a shim makes to its own thread's
// storage, in one place, so that the shim's steps do not depend on how that
// storage is laid out (chunked lists, profiler_chunks.h). Only the owner
// thread appends; an entry is whole before the count that publishes it.
#pragma once

#include "profiler_plan.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// A host call for the timeline; past the limit, or when no space could be
// had for it, it is counted as dropped.
inline void keep_host_event(ThreadRecord* record, const HostEvent& event) {
  if (!g_settings.timeline) [[unlikely]]
    return;
  if (!record->events.append(event, g_settings.timeline_events)) [[unlikely]]
    record->events_dropped.fetch_add(1, std::memory_order_relaxed);
}

// Whether this thread keeps commands awaiting their events at all.
inline bool keeps_commands(const ThreadRecord*) { return g_plan.device; }

// Whether one more command can await its event (below the limit, with
// space for it).
inline bool has_room_for_command(ThreadRecord* record) {
  return record->pending.slot(g_settings.device_commands) != nullptr;
}

// A command awaiting its event (after has_room_for_command); returns how
// many await reading now.
inline std::size_t keep_command(ThreadRecord* record, const PendingCommand& command) {
  record->pending.append(command, g_settings.device_commands);
  return record->pending.written();
}

}  // namespace m3dtools
#pragma GCC visibility pop
