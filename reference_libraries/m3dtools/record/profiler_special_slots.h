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
enum class SlotRole : std::uint8_t {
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
  SlotRole extra;
};
inline constexpr SpecialSlot kSpecialSlots[] = {
    {slot::clCreateCommandQueue, SlotRole::makes_queue},
    {slot::clCreateCommandQueueWithProperties, SlotRole::makes_queue_listed},
    {slot::clGetEventProfilingInfo, SlotRole::hides_event_profiling},
    {slot::clGetCommandQueueInfo, SlotRole::hides_queue_profiling},
    {slot::clGetEventInfo, SlotRole::hides_event_hold},
    {slot::clCreateKernel, SlotRole::names_kernel},
    {slot::clCloneKernel, SlotRole::clones_kernel},
    {slot::clCreateKernelsInProgram, SlotRole::makes_kernels},
    {slot::clEnqueueNDRangeKernel, SlotRole::launches},
    {slot::clEnqueueReadBuffer, SlotRole::transfers},
    {slot::clEnqueueWriteBuffer, SlotRole::transfers},
    {slot::clEnqueueCopyBuffer, SlotRole::transfers},
    {slot::clEnqueueFillBuffer, SlotRole::transfers},
    {slot::clEnqueueMapBuffer, SlotRole::transfers},
    {slot::clEnqueueReadBufferRect, SlotRole::transfers},
    {slot::clEnqueueWriteBufferRect, SlotRole::transfers},
    {slot::clEnqueueCopyBufferRect, SlotRole::transfers},
    {slot::clEnqueueReadImage, SlotRole::transfers},
    {slot::clEnqueueWriteImage, SlotRole::transfers},
    {slot::clEnqueueCopyImage, SlotRole::transfers},
    {slot::clEnqueueCopyImageToBuffer, SlotRole::transfers},
    {slot::clEnqueueCopyBufferToImage, SlotRole::transfers},
    {slot::clEnqueueFillImage, SlotRole::transfers},
    {slot::clEnqueueMapImage, SlotRole::transfers},
    {slot::clEnqueueMigrateMemObjects, SlotRole::transfers},
    {slot::clEnqueueSVMMemcpy, SlotRole::transfers},
    {slot::clEnqueueSVMMemFill, SlotRole::transfers},
    {slot::clEnqueueSVMMap, SlotRole::transfers},
    {slot::clEnqueueSVMMigrateMem, SlotRole::transfers},
    {slot::clBuildProgram, SlotRole::builds},
    {slot::clCompileProgram, SlotRole::builds},
    {slot::clLinkProgram, SlotRole::builds},
    {slot::clFinish, SlotRole::waits},
    {slot::clWaitForEvents, SlotRole::waits},
    {slot::clGetPlatformIDs, SlotRole::starts_run},
    {slot::clReleaseCommandQueue, SlotRole::frees_queues},
    {slot::clReleaseContext, SlotRole::frees_queues},
    {slot::clReleaseDevice, SlotRole::frees_queues},
};

constexpr SlotRole role_of(int slot_number) {
  for (const SpecialSlot& row : kSpecialSlots)
    if (row.slot == slot_number) return row.extra;
  return SlotRole::none;
}

// What an extra step makes a slot need of the controls (beside what its
// signature shows: an event out, an object made, retained or released).
constexpr std::uint8_t traits_of(SlotRole extra) {
  switch (extra) {
    case SlotRole::makes_kernels: return kTraitObjects;
    case SlotRole::hides_event_profiling:
    case SlotRole::hides_queue_profiling:
    case SlotRole::hides_event_hold: return kTraitHides;
    case SlotRole::waits:
    case SlotRole::frees_queues: return kTraitCommand;  // the commands on the queues that go are let go of
    case SlotRole::builds: return kTraitBuilds;
    case SlotRole::starts_run: return kTraitStart;
    default: return 0;  // made objects, retains, releases, launches and transfers show in their signatures
  }
}

}  // namespace m3dtools
#pragma GCC visibility pop
