// Program builds and kernel facts. Each build, compile or link call gives a
// record: the program (numbered in the order first built), the call's time,
// its options and result, and the program's kernels once built; a build that
// fails sends the device's build log to the log. On the first launch of each
// kernel the driver is asked its work-group facts, once per kernel object
// (a flag of its object entry). Both tables are fixed and appended without a
// lock (an entry is claimed by one atomic increment and published by its
// `ready` flag); past their room, records are counted.
#pragma once

#include <atomic>
#include <cstdint>

#include "kx_cl.h"
#include "profiler_objects.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Every member starts at zero, so that the tables are constant-initialised:
// loading the library neither runs code for them nor touches their pages.
struct BuildRecord {
  std::uint32_t program = 0;  // the program's number, 1-based
  std::uint16_t slot = 0;     // clBuildProgram, clCompileProgram or clLinkProgram
  bool asynchronous = false;  // given a callback: the call may return before the build ends
  cl_int result = 0;
  std::uint64_t ticks = 0;  // the call's duration
  char options[160] = {};   // cut between characters
  char kernels[160] = {};   // CL_PROGRAM_KERNEL_NAMES once built
  std::atomic<bool> ready{false};
};

struct KernelFacts {
  std::uint16_t name = 0;  // interned
  size_t work_group_size = 0, preferred_multiple = 0;
  cl_ulong local_memory = 0, private_memory = 0;
  std::atomic<bool> ready{false};
};

// The number the reports and the log give `program` (assigned on first
// use, kept in its object entry); 0 when the object table has no room.
std::uint32_t program_number(cl_program program);

// One call of clBuildProgram, clCompileProgram or clLinkProgram that
// returned; `program` is the one built (for a link, the one made).
void note_build(int slot, cl_program program, const char* options, bool asynchronous, cl_int result,
                std::uint64_t ticks);

// After a failed build's error line: for each of `devices` (all of the
// program's when none are given), one line naming the program, its options
// and the device, then the device's build log, line by line.
void log_build_failure(int slot, cl_int result, cl_program program, const char* options, cl_uint device_count,
                       const cl_device_id* devices);

// A launch of `kernel` (object entry `e`) on `queue`: at its first, its
// work-group facts. Every later launch stops at a plain read of the entry's
// flag, without writing to an entry that other threads' launches read.
void describe_kernel(ObjectEntry* e, cl_kernel kernel, cl_command_queue queue, std::uint16_t name);
inline void note_first_launch(ObjectEntry* e, cl_kernel kernel, cl_command_queue queue, std::uint16_t name) {
  if (e && !(e->flags.load(std::memory_order_relaxed) & kFactsTaken)) [[unlikely]]
    describe_kernel(e, kernel, queue, name);
}

const BuildRecord* build_records(std::size_t* count, std::uint64_t* dropped);
const KernelFacts* kernel_facts(std::size_t* count, std::uint64_t* dropped);

// A new run starts with no builds or facts recorded.
void clear_builds();

}  // namespace m3dtools
#pragma GCC visibility pop
