// The profiling the profiler adds to the program's queues (for device
// times), and the answers that would show it, as the program would have had
// them without the profiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_cl.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// A queue entry's info: how the profiler changed its properties.
inline constexpr std::uint32_t kPairAppended = 1u << 31, kGivenEmpty = 1u << 30;

// A queue's properties as the driver should see them: the program's, with
// profiling on. Returns false when the program asked for it itself (or the
// list is too long to copy), and the properties are then left as they are.
bool with_profiling(const cl_queue_properties* given, cl_queue_properties (&out)[64], bool* appended,
                    bool* given_empty);

// CL_QUEUE_PROPERTIES_ARRAY of a queue the profiler changed (its entry's
// info), as the program gave it: profiling off again, the pair the profiler
// added gone.
cl_int answer_properties_array(cl_command_queue queue, std::uint32_t info, size_t size, void* value, size_t* size_ret);

// Whether the program made the event's queue without profiling (the
// profiler turned it on).
bool profiling_hidden(cl_event event);

}  // namespace m3dtools
#pragma GCC visibility pop
