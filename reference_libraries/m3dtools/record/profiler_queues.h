// The command queues made while profiling, with what the timeline needs of
// them: the device, its name and the offset from the device's clock to
// CLOCK_MONOTONIC. Entries are appended when a queue is made and kept.
#pragma once

#include <cstdint>

#include "kx_cl.h"
#include "profiler_objects.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

struct QueueInfo {
  cl_command_queue queue;
  cl_context context;
  cl_device_id device;
  // ticks() as it was recorded, once the driver had made it: every command
  // on it starts later, and every command of an earlier queue at the same
  // address (released before this one was made) started earlier.
  std::uint64_t made;
  bool has_offset;         // from clGetDeviceAndHostTimer
  std::int64_t offset_ns;  // CLOCK_MONOTONIC minus the device's clock
  char device_name[64];
  char platform_name[64];
};

// Records a queue made in `context` on `device` (ids are 1-based, in the
// order made); past the table's room a queue is not recorded.
void note_queue(cl_command_queue queue, cl_context context, cl_device_id device);
// The recorded queues that the program's release of `handle`, a queue, a
// context or a device, may free: at most `room` of them into `out`, sorted
// by address; returns how many. (Only the handles are compared: nothing
// here calls the driver.)
std::size_t queues_freed_with(ObjectType type, const void* handle, cl_command_queue* out, std::size_t room);
inline constexpr std::size_t kMostQueues = 1024;
QueueInfo* queue_info(std::uint32_t id);
// A queue's name in the reports and the trace: "queue 3 (device)", or for
// id 0 the queues made before profiling.
inline constexpr std::size_t kQueueNameMax = 112;
void queue_name(std::uint32_t id, char (&out)[kQueueNameMax]);
std::uint32_t queue_count();

}  // namespace m3dtools
#pragma GCC visibility pop
