// The special slots: the functions whose full shim does more than the steps
// every function has, one row each. The table drives both the shim's steps
// (profiler_shims.cpp) and which shim each slot needs of the controls.
#pragma once

#include <cstdint>

#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// What a function's full shim does besides the steps every function has.
enum class Extra : std::uint8_t {
  none,
  makes_queue,            // profiling added to the queue's properties bits
  makes_queue_listed,     // profiling added to the queue's properties list
  hides_event_profiling,  // no device times for a queue the program made without profiling
  hides_queue_profiling,  // a queue's properties as the program gave them
  hides_event_hold,       // an event's reference count without the profiler's hold
  names_kernel,           // the new kernel's name kept
  clones_kernel,          // the clone keeps its original's name
  makes_kernels,          // each kernel made, with its name
  launches,               // the shape kept; the error line spells out the work sizes
  transfers,              // the bytes moved kept (profiler_commands.h)
  builds,                 // the build's time and options kept; a failed one's log (profiler_builds.h)
  waits,                  // what has completed is read
  starts_run,             // a paused run's first call selects the driver tier
  frees_queues,           // before the release, the profiler's events on its queues go
};

// The functions that need more than the generic steps, one row each.
struct SpecialSlot {
  int slot;
  Extra extra;
};
inline constexpr SpecialSlot kSpecialSlots[] = {
    {slot::clCreateCommandQueue, Extra::makes_queue},
    {slot::clCreateCommandQueueWithProperties, Extra::makes_queue_listed},
    {slot::clGetEventProfilingInfo, Extra::hides_event_profiling},
    {slot::clGetCommandQueueInfo, Extra::hides_queue_profiling},
    {slot::clGetEventInfo, Extra::hides_event_hold},
    {slot::clCreateKernel, Extra::names_kernel},
    {slot::clCloneKernel, Extra::clones_kernel},
    {slot::clCreateKernelsInProgram, Extra::makes_kernels},
    {slot::clEnqueueNDRangeKernel, Extra::launches},
    {slot::clEnqueueReadBuffer, Extra::transfers},
    {slot::clEnqueueWriteBuffer, Extra::transfers},
    {slot::clEnqueueCopyBuffer, Extra::transfers},
    {slot::clEnqueueFillBuffer, Extra::transfers},
    {slot::clEnqueueMapBuffer, Extra::transfers},
    {slot::clEnqueueReadBufferRect, Extra::transfers},
    {slot::clEnqueueWriteBufferRect, Extra::transfers},
    {slot::clEnqueueCopyBufferRect, Extra::transfers},
    {slot::clEnqueueReadImage, Extra::transfers},
    {slot::clEnqueueWriteImage, Extra::transfers},
    {slot::clEnqueueCopyImage, Extra::transfers},
    {slot::clEnqueueCopyImageToBuffer, Extra::transfers},
    {slot::clEnqueueCopyBufferToImage, Extra::transfers},
    {slot::clEnqueueFillImage, Extra::transfers},
    {slot::clEnqueueMapImage, Extra::transfers},
    {slot::clEnqueueMigrateMemObjects, Extra::transfers},
    {slot::clEnqueueSVMMemcpy, Extra::transfers},
    {slot::clEnqueueSVMMemFill, Extra::transfers},
    {slot::clEnqueueSVMMap, Extra::transfers},
    {slot::clEnqueueSVMMigrateMem, Extra::transfers},
    {slot::clBuildProgram, Extra::builds},
    {slot::clCompileProgram, Extra::builds},
    {slot::clLinkProgram, Extra::builds},
    {slot::clFinish, Extra::waits},
    {slot::clWaitForEvents, Extra::waits},
    {slot::clGetPlatformIDs, Extra::starts_run},
    {slot::clReleaseCommandQueue, Extra::frees_queues},
    {slot::clReleaseContext, Extra::frees_queues},
    {slot::clReleaseDevice, Extra::frees_queues},
};

constexpr Extra extra_of(int slot_number) {
  for (const SpecialSlot& row : kSpecialSlots)
    if (row.slot == slot_number) return row.extra;
  return Extra::none;
}

// What an extra step makes a slot need of the controls (beside what its
// signature shows: an event out, an object made, retained or released).
constexpr std::uint8_t traits_of(Extra extra) {
  switch (extra) {
    case Extra::makes_kernels: return kTraitObjects;
    case Extra::hides_event_profiling:
    case Extra::hides_queue_profiling:
    case Extra::hides_event_hold: return kTraitHides;
    case Extra::waits:
    case Extra::frees_queues: return kTraitCommand;  // the commands on the queues that go are let go of
    case Extra::builds: return kTraitBuilds;
    case Extra::starts_run: return kTraitStart;
    default: return 0;  // made objects, retains, releases, launches and transfers show in their signatures
  }
}

}  // namespace m3dtools
#pragma GCC visibility pop
