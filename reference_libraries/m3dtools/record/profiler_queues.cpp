/*
 * Fills a fixed table of command queues that readers scan without taking a lock. note_queue writes
 * the slot just past the count, with the clock offset and names it gets from the driver, and only
 * then raises the count. The lookups load that count first and look at no slot beyond it. No slot
 * is removed or moved, so a pointer from queue_info stays valid.
 */
#include "profiler_queues.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "profiler_state.h"
#include "profiler_utf8.h"

namespace m3dtools {

namespace {

constexpr std::uint32_t kMaxQueues = kMostQueues;
QueueInfo queues[kMaxQueues];
std::atomic<std::uint32_t> count{0};
// Appends are made one at a time; a leaf lock, held over four short driver
// queries of the new queue's device (they neither block nor call back).
pthread_mutex_t append_mutex = PTHREAD_MUTEX_INITIALIZER;

// The device clock's offset, from one reading bracketed by two of ours.
bool calibrate(cl_device_id device, std::int64_t* offset) {
  cl_ulong device_ns = 0, host = 0;
  std::uint64_t before = monotonic_ns();
  cl_int result = M3D_DRIVER(clGetDeviceAndHostTimer)(device, &device_ns, &host);
  // The device's reading is taken to fall midway: with before 1000, after 1200 and device_ns 300,
  // the offset is 1100 - 300 = 800.
  std::uint64_t after = monotonic_ns();
  if (result != CL_SUCCESS || device_ns == 0) return false;
  *offset = std::int64_t(before + (after - before) / 2) - std::int64_t(device_ns);
  return true;
}

}  // namespace

void note_queue(cl_command_queue queue, cl_context context, cl_device_id device) {
  pthread_mutex_lock(&append_mutex);
  // Relaxed is enough here: only the holder of the mutex changes the count.
  std::uint32_t n = count.load(std::memory_order_relaxed);
  if (n == kMaxQueues) {
    pthread_mutex_unlock(&append_mutex);
    return;
  }
  QueueInfo& info = queues[n];
  info = QueueInfo{queue, context, device, ticks(), false, 0, {}, {}};
  info.has_offset = calibrate(device, &info.offset_ns);
  char name[512] = "device";
  // A failed query may have written to the buffer, so the fallback is copied in again.
  if (M3D_DRIVER(clGetDeviceInfo)(device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr) != CL_SUCCESS)
    std::strcpy(name, "device");
  copy_cut(info.device_name, sizeof info.device_name, name);
  cl_platform_id platform = nullptr;
  if (M3D_DRIVER(clGetDeviceInfo)(device, CL_DEVICE_PLATFORM, sizeof platform, &platform, nullptr) != CL_SUCCESS ||
      M3D_DRIVER(clGetPlatformInfo)(platform, CL_PLATFORM_NAME, sizeof name - 1, name, nullptr) != CL_SUCCESS)
    std::strcpy(name, "platform");
  std::snprintf(info.platform_name, sizeof info.platform_name, "%s", name);
  // The release store pairs with the readers' acquire loads: whoever sees n + 1 also sees slot n
  // filled in.
  count.store(n + 1, std::memory_order_release);
  pthread_mutex_unlock(&append_mutex);
}

std::size_t queues_freed_with(ObjectType type, const void* handle, cl_command_queue* out, std::size_t room) {
  std::size_t n = 0;
  if (type == ObjectType::queue) {
    // A queue's own handle is returned without a look at the table, so an unrecorded queue is
    // covered too.
    if (room) out[n++] = static_cast<cl_command_queue>(const_cast<void*>(handle));
    return n;
  }
  std::uint32_t made = count.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < made && n < room; ++i) {
    const QueueInfo& q = queues[i];
    if ((type == ObjectType::context && q.context == handle) || (type == ObjectType::device && q.device == handle))
      out[n++] = q.queue;
  }
  std::sort(out, out + n);
  return n;
}

QueueInfo* queue_info(std::uint32_t id) {
  // Id 1 is slot 0; id 0 and ids past the count give null.
  return id >= 1 && id <= count.load(std::memory_order_acquire) ? &queues[id - 1] : nullptr;
}

void queue_name(std::uint32_t id, char (&out)[kQueueNameMax]) {
  if (const QueueInfo* q = queue_info(id)) std::snprintf(out, sizeof out, "queue %u (%s)", id, q->device_name);
  else std::snprintf(out, sizeof out, "queues made before profiling");
}

std::uint32_t queue_count() { return count.load(std::memory_order_acquire); }

}  // namespace m3dtools
