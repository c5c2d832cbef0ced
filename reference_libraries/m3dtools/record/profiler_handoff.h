// What the reader read, on its way to the writer: one ring, produced into
// by the holder of the reader's lock (collect/profiler_reader.cpp) and
// consumed by the writer's pass (write/profiler_write_pass.cpp).
#pragma once

#include "profiler_ring.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

using ReadCommands = Ring<DeviceRecord, 16384, ListKind::completed_commands>;
ReadCommands& read_commands();

// The writer's side: every command read and not yet added in, to `add`.
bool take_device_records(void (*add)(const DeviceRecord&, void*), void* context);

}  // namespace m3dtools
#pragma GCC visibility pop
