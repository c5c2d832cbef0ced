/*
 * Keeps one process-wide ring, built on first use, and drains it in batches.
 */
#include "profiler_handoff.h"

namespace m3dtools {

ReadCommands& read_commands() {
  static ReadCommands ring;
  return ring;
}

bool take_device_records(void (*add)(const DeviceRecord&, void*), void* context) {
  ReadCommands& ring = read_commands();
  // Counted once, so records arriving during the loop stay for the next call.
  std::size_t n = ring.waiting();
  for (std::size_t i = 0; i < n; ++i) add(ring.peek(i), context);
  ring.take(n);
  return n != 0;
}

}  // namespace m3dtools
