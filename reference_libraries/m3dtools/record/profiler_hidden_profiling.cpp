// The profiling the profiler adds to the program's queues, kept from the
// program: the properties it asked for, and no device times it did not ask
// for.
#include "profiler_hidden_profiling.h"

#include <cstring>

#include "profiler_objects.h"
#include "profiler_state.h"

namespace m3dtools {

// A queue's properties as the driver should see them: the application's,
// with profiling on. Returns false when the application asked for it itself.
bool with_profiling(const cl_queue_properties* given, cl_queue_properties (&out)[64], bool* appended,
                    bool* given_empty) {
  std::size_t n = 0;
  bool found = false, had_profiling = false;
  for (; given && given[n] && n + 3 < 64; n += 2) {
    out[n] = given[n];
    out[n + 1] = given[n + 1];
    if (given[n] == CL_QUEUE_PROPERTIES) {
      found = true;
      had_profiling = (given[n + 1] & CL_QUEUE_PROFILING_ENABLE) != 0;
      out[n + 1] |= CL_QUEUE_PROFILING_ENABLE;
    }
  }
  if (given && given[n]) return false;  // too long to copy: left as it is
  *appended = !found;
  *given_empty = n == 0;
  if (!found) {
    out[n++] = CL_QUEUE_PROPERTIES;
    out[n++] = CL_QUEUE_PROFILING_ENABLE;
  }
  out[n] = 0;
  return !had_profiling;
}

// CL_QUEUE_PROPERTIES_ARRAY of a queue the profiler changed, as the
// application gave it: profiling off again, the pair the profiler added gone.
cl_int answer_properties_array(cl_command_queue queue, std::uint32_t info, size_t size, void* value, size_t* size_ret) {
  const bool appended = info & kPairAppended, given_empty = info & kGivenEmpty;
  cl_queue_properties held[64];
  size_t held_size = 0;
  cl_int result = M3D_DRIVER(clGetCommandQueueInfo)(queue, CL_QUEUE_PROPERTIES_ARRAY, sizeof held, held, &held_size);
  if (result != CL_SUCCESS)
    return M3D_DRIVER(clGetCommandQueueInfo)(queue, CL_QUEUE_PROPERTIES_ARRAY, size, value, size_ret);
  std::size_t n = held_size / sizeof held[0], kept = 0;
  for (std::size_t i = 0; i + 1 < n && held[i]; i += 2) {
    cl_queue_properties v = held[i + 1];
    if (held[i] == CL_QUEUE_PROPERTIES) {
      v &= ~cl_queue_properties(CL_QUEUE_PROFILING_ENABLE);
      if (appended) continue;
    }
    held[kept++] = held[i];
    held[kept++] = v;
  }
  // An application that gave no properties is told of none, as a driver
  // tells it.
  if (n && !(given_empty && kept == 0)) held[kept++] = 0;
  size_t answer = kept * sizeof held[0];
  if (value && size < answer) return CL_INVALID_VALUE;
  if (value) std::memcpy(value, held, answer);
  if (size_ret) *size_ret = answer;
  return CL_SUCCESS;
}

// Whether the application made the event's queue without profiling (the
// profiler turned it on).
bool profiling_hidden(cl_event event) {
  cl_command_queue queue = nullptr;
  if (M3D_DRIVER(clGetEventInfo)(event, CL_EVENT_COMMAND_QUEUE, sizeof queue, &queue, nullptr) != CL_SUCCESS || !queue)
    return false;
  ObjectEntry* e = find_object(queue);
  return e && (e->flags.load(std::memory_order_relaxed) & kProfilingAdded);
}

}  // namespace m3dtools
