/*
 * Collects facts about program builds and kernels from the OpenCL driver into two fixed tables,
 * and prints the driver's build log when a build fails. A writer claims an entry through a shared
 * counter, fills it, then sets `ready` with release order, so a counted entry may still be
 * incomplete. Programs get their numbers through their object entries, which lets records and log
 * lines name the same program alike. Between runs the tables are emptied by resetting flags and
 * counts, not by wiping the entries.
 */
#include "profiler_builds.h"

#include <algorithm>
#include <cstring>

#include "profiler_log.h"
#include "profiler_objects.h"
#include "profiler_state.h"
#include "profiler_utf8.h"

namespace m3dtools {

namespace {

constexpr std::size_t kMaxBuilds = 1024;
constexpr std::size_t kMaxKernelFacts = 4096;
constinit BuildRecord builds[kMaxBuilds];
constinit KernelFacts facts[kMaxKernelFacts];
std::atomic<std::size_t> build_count{0}, facts_count{0};
std::atomic<std::uint64_t> builds_dropped{0}, facts_dropped{0};
// Not reset by clear_builds, so numbering goes on from one run to the next.
std::atomic<std::uint32_t> programs_numbered{0};

// A claimed entry of a fixed table, or null (counted) past its room.
template <typename T, std::size_t N>
T* claim(T (&table)[N], std::atomic<std::size_t>& count, std::atomic<std::uint64_t>& dropped) {
  std::size_t i = count.fetch_add(1, std::memory_order_relaxed);
  if (i < N) return &table[i];
  count.store(N, std::memory_order_relaxed);  // the count never runs past the table
  dropped.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

// The build log is read into the stack: a failed build is rare, and the
// call path allocates nothing.
constexpr std::size_t kLogRead = 16384;
constexpr std::size_t kLogLineMax = 900;  // a log line's room, less its head

}  // namespace

// Zero in the entry's `info` means not numbered yet, which is why numbers start at 1. If two
// threads draw 3 and 4 for one program and 3 is stored first, the failed exchange loads 3 into
// `number`, both return 3, and 4 is left as a gap.
std::uint32_t program_number(cl_program program) {
  ObjectEntry* e = find_object(program);
  if (!e) {
    note_seen(program, ObjectType::program, 0);  // made before profiling started
    e = find_object(program);
    if (!e) return 0;
  }
  std::uint32_t number = e->info.load(std::memory_order_relaxed);
  if (number) return number;
  std::uint32_t mine = programs_numbered.fetch_add(1, std::memory_order_relaxed) + 1;
  // Two threads building one program at once agree on the first number set.
  return e->info.compare_exchange_strong(number, mine, std::memory_order_relaxed) ? mine : number;
}

void note_build(int slot, cl_program program, const char* options, bool asynchronous, cl_int result,
                std::uint64_t ticks) {
  BuildRecord* b = claim(builds, build_count, builds_dropped);
  if (!b) return;
  // Numbered only after an entry was claimed: a dropped record uses up no number here.
  b->program = program ? program_number(program) : 0;
  b->slot = std::uint16_t(slot);
  b->asynchronous = asynchronous;
  b->result = result;
  b->ticks = ticks;
  copy_cut(b->options, sizeof b->options, options ? options : "");
  // A reused entry still holds the names of an earlier run, and the query below may be skipped or
  // fail.
  b->kernels[0] = '\0';
  // The query gets one byte less than the buffer, so the zeroed last byte always ends the text. A
  // list that needs more than 511 bytes makes the query fail, and `kernels` stays empty.
  char names[512] = "";
  if (result == CL_SUCCESS && program && !asynchronous &&
      M3D_DRIVER(clGetProgramInfo)(program, CL_PROGRAM_KERNEL_NAMES, sizeof names - 1, names, nullptr) == CL_SUCCESS)
    copy_cut(b->kernels, sizeof b->kernels, names);
  // Must come last: the release order makes the fields above visible to a reader that sees the
  // flag with acquire order.
  b->ready.store(true, std::memory_order_release);
}

void log_build_failure(int slot, cl_int result, cl_program program, const char* options, cl_uint device_count,
                       const cl_device_id* devices) {
  if (!program) return;
  cl_device_id own[16];
  if (!devices || !device_count) {
    size_t size = 0;
    // With more than 16 devices the driver refuses the short array and nothing is logged.
    // Otherwise `size` gives the count: 16 bytes of 8-byte handles are two devices.
    if (M3D_DRIVER(clGetProgramInfo)(program, CL_PROGRAM_DEVICES, sizeof own, own, &size) != CL_SUCCESS) return;
    devices = own, device_count = cl_uint(size / sizeof own[0]);
  }
  std::uint32_t number = program_number(program);
  for (cl_uint d = 0; d < device_count; ++d) {
    char device_name[128] = "device";
    if (M3D_DRIVER(clGetDeviceInfo)(devices[d], CL_DEVICE_NAME, sizeof device_name - 1, device_name, nullptr) !=
        CL_SUCCESS)
      std::strcpy(device_name, "device");
    // The size is asked first, without a buffer; a device whose query fails is passed over and the
    // next one still gets its turn.
    size_t size = 0;
    if (M3D_DRIVER(clGetProgramBuildInfo)(program, devices[d], CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS)
      continue;
    char kept_options[160];
    copy_cut(kept_options, sizeof kept_options, options ? options : "");
    char scratch[16];
    if (size > kLogRead) {
      M3D_LOG(kLogError,
              "%s of program %u failed (%s), options \"%s\"; the build log on %s is %zu bytes, more than the %zu read",
              kFunctionNames[slot].data(), number, error_name(result, scratch), kept_options, device_name, size,
              kLogRead);
      continue;
    }
    char text[kLogRead];
    if (size == 0 ||
        M3D_DRIVER(clGetProgramBuildInfo)(program, devices[d], CL_PROGRAM_BUILD_LOG, size, text, nullptr) != CL_SUCCESS)
      continue;
    // The size is at least 1 here, so the index can't wrap around.
    text[size - 1] = '\0';
    M3D_LOG(kLogError,
            "%s of program %u failed (%s), options \"%s\"; the build log on %s:", kFunctionNames[slot].data(), number,
            error_name(result, scratch), kept_options, device_name);
    // Line by line, each cut between characters to a log line's room.
    for (char* line = text; *line;) {
      char* end = std::strchr(line, '\n');
      std::size_t n = end ? std::size_t(end - line) : std::strlen(line);
      if (n || end) {
        char kept[kLogLineMax];
        // At most 899 bytes are kept; the rest of a longer line is skipped, since `line` moves on
        // by the full `n`. Empty lines are stepped over without output.
        std::size_t cut = utf8_cut(line, n, sizeof kept - 1);
        std::memcpy(kept, line, cut);
        kept[cut] = '\0';
        if (n) M3D_LOG(kLogError, "  %s", kept);
      }
      line += n + (end ? 1 : 0);
    }
  }
}

void describe_kernel(ObjectEntry* e, cl_kernel kernel, cl_command_queue queue, std::uint16_t name) {
  // fetch_or returns the flags as they were, so one thread alone finds the bit clear and goes on.
  // The bit is set before the queries, so a failed query is not tried again at the next launch.
  if (e->flags.fetch_or(kFactsTaken, std::memory_order_relaxed) & kFactsTaken) return;  // another thread's
  cl_device_id device = nullptr;
  if (M3D_DRIVER(clGetCommandQueueInfo)(queue, CL_QUEUE_DEVICE, sizeof device, &device, nullptr) != CL_SUCCESS) return;
  // Gathered locally first, so a failed query takes no table entry. The fields are then copied one
  // by one because the atomic `ready` makes the struct unassignable.
  KernelFacts f{};
  auto ask = [&](cl_kernel_work_group_info what, auto* value) {
    return M3D_DRIVER(clGetKernelWorkGroupInfo)(kernel, device, what, sizeof *value, value, nullptr) == CL_SUCCESS;
  };
  if (!ask(CL_KERNEL_WORK_GROUP_SIZE, &f.work_group_size) ||
      !ask(CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, &f.preferred_multiple) ||
      !ask(CL_KERNEL_LOCAL_MEM_SIZE, &f.local_memory) || !ask(CL_KERNEL_PRIVATE_MEM_SIZE, &f.private_memory))
    return;
  KernelFacts* out = claim(facts, facts_count, facts_dropped);
  if (!out) return;
  out->name = name;
  out->work_group_size = f.work_group_size;
  out->preferred_multiple = f.preferred_multiple;
  out->local_memory = f.local_memory;
  out->private_memory = f.private_memory;
  out->ready.store(true, std::memory_order_release);
}

// The count is capped because claim can briefly push it past the table, to 1025 for instance,
// before setting it back. It covers claimed entries, so the caller must check each one's `ready`.
const BuildRecord* build_records(std::size_t* count, std::uint64_t* dropped) {
  *count = std::min(build_count.load(std::memory_order_acquire), kMaxBuilds);
  *dropped = builds_dropped.load(std::memory_order_relaxed);
  return builds;
}

const KernelFacts* kernel_facts(std::size_t* count, std::uint64_t* dropped) {
  *count = std::min(facts_count.load(std::memory_order_acquire), kMaxKernelFacts);
  *dropped = facts_dropped.load(std::memory_order_relaxed);
  return facts;
}

void clear_builds() {
  // Only the entries claimed so far were ever written (the count stops at
  // the table's room): a first run touches none of the tables' pages.
  std::size_t n = std::min(build_count.load(), kMaxBuilds);
  // Without this, an entry claimed again in the next run would pass as finished while still being
  // filled.
  for (std::size_t i = 0; i < n; ++i) builds[i].ready.store(false, std::memory_order_relaxed);
  n = std::min(facts_count.load(), kMaxKernelFacts);
  for (std::size_t i = 0; i < n; ++i) facts[i].ready.store(false, std::memory_order_relaxed);
  build_count.store(0), facts_count.store(0), builds_dropped.store(0), facts_dropped.store(0);
}

}  // namespace m3dtools
