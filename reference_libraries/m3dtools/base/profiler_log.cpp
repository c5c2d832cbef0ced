/*
 * Formats the profiler's log lines, chooses where they go, and renders error codes, handles and
 * numbers as text for them. log_line hands the text to the services library when that is loaded;
 * otherwise it builds the whole line itself and writes it to the file published by
 * use_own_log_file, or to standard error before that. The append functions share one cursor, so
 * calls can be chained to build a text in a fixed buffer.
 */
#include "profiler_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kx_log_line.h"
#include "kx_log_write.h"
#include "profiler_write.h"

namespace m3dtools {

namespace {

using OsAlog = int(int, const char*, const void*, int, const char*, const char*, ...);

// The services library of this process, if it is loaded: looked up by its
// name among the loaded libraries, never loaded here.
OsAlog* services_log() {
  // Looked up once, at the first line logged; the answer, found or not, holds for the rest of the
  // process.
  static OsAlog* const found = [] {
    void* services = dlopen("libdvk.so", RTLD_NOW | RTLD_NOLOAD);
    OsAlog* log = services ? reinterpret_cast<OsAlog*>(dlsym(services, "os_alog")) : nullptr;
    // Even with RTLD_NOLOAD, dlopen adds a reference, which is dropped here; the function pointer
    // stays valid only while something else keeps the library loaded.
    if (services) dlclose(services);
    return log;
  }();
  return found;
}

// The profiler's own log file (use_own_log_file), published once with the
// file it names; standard error until then.
struct OwnLog {
  int fd;
  KxLogTarget target;
} own_log_file;
std::atomic<const OwnLog*> own_log{nullptr};

}  // namespace

void use_own_log_file(int fd) {
  // The first descriptor wins and later calls do nothing, so a reader never sees the published
  // struct change. The check and the store are separate steps, so calls must not overlap.
  if (own_log.load(std::memory_order_acquire)) return;
  own_log_file = {fd, kx_log_target_of(fd)};
  // Stored after the struct is filled: a thread that loads this pointer with acquire sees both the
  // descriptor and its target.
  own_log.store(&own_log_file, std::memory_order_release);
}

void log_line(int level, int line_number, const char* function, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (OsAlog* log = services_log()) {
    // The finished text goes as an argument to "%s", so a percent sign in it is not taken as a
    // format again.
    log(level, kProfilerLogTag, nullptr, line_number, function, "%s", text);
    return;
  }
  char line[1200];
  int n = kx_log_line_head(line, sizeof line, level, kProfilerLogTag, function, line_number);
  if (n > 0 && std::size_t(n) < sizeof line) n += std::snprintf(line + n, sizeof line - std::size_t(n), "%s\n", text);
  // Standard error as it was at the first line, as the services library's
  // log keeps it (kx_log_write.h).
  static const KxLogTarget standard_error = kx_log_target_of(2);
  const OwnLog* own = own_log.load(std::memory_order_acquire);
  // snprintf returns the length it wanted, not what it wrote, so n can exceed the buffer. A head
  // of 200 and a text of 1023 with its newline give 1224, and 1199 bytes are written.
  if (n > 0)
    kx_log_write(own ? own->fd : 2, own ? own->target : standard_error, line,
                 std::size_t(n) < sizeof line ? std::size_t(n) : sizeof line - 1);
}

const char* error_name(cl_int code, char (&scratch)[16]) {
  switch (code) {
// One argument serves as both the case value and, through #, its spelling; two names with the same
// value would not compile.
#define M3D_ERROR(name) \
  case name: return #name;
    M3D_ERROR(CL_SUCCESS)
    M3D_ERROR(CL_DEVICE_NOT_FOUND)
    M3D_ERROR(CL_DEVICE_NOT_AVAILABLE)
    M3D_ERROR(CL_COMPILER_NOT_AVAILABLE)
    M3D_ERROR(CL_MEM_OBJECT_ALLOCATION_FAILURE)
    M3D_ERROR(CL_OUT_OF_RESOURCES)
    M3D_ERROR(CL_OUT_OF_HOST_MEMORY)
    M3D_ERROR(CL_PROFILING_INFO_NOT_AVAILABLE)
    M3D_ERROR(CL_MEM_COPY_OVERLAP)
    M3D_ERROR(CL_IMAGE_FORMAT_MISMATCH)
    M3D_ERROR(CL_IMAGE_FORMAT_NOT_SUPPORTED)
    M3D_ERROR(CL_BUILD_PROGRAM_FAILURE)
    M3D_ERROR(CL_MAP_FAILURE)
    M3D_ERROR(CL_MISALIGNED_SUB_BUFFER_OFFSET)
    M3D_ERROR(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
    M3D_ERROR(CL_COMPILE_PROGRAM_FAILURE)
    M3D_ERROR(CL_LINKER_NOT_AVAILABLE)
    M3D_ERROR(CL_LINK_PROGRAM_FAILURE)
    M3D_ERROR(CL_DEVICE_PARTITION_FAILED)
    M3D_ERROR(CL_KERNEL_ARG_INFO_NOT_AVAILABLE)
    M3D_ERROR(CL_INVALID_VALUE)
    M3D_ERROR(CL_INVALID_DEVICE_TYPE)
    M3D_ERROR(CL_INVALID_PLATFORM)
    M3D_ERROR(CL_INVALID_DEVICE)
    M3D_ERROR(CL_INVALID_CONTEXT)
    M3D_ERROR(CL_INVALID_QUEUE_PROPERTIES)
    M3D_ERROR(CL_INVALID_COMMAND_QUEUE)
    M3D_ERROR(CL_INVALID_HOST_PTR)
    M3D_ERROR(CL_INVALID_MEM_OBJECT)
    M3D_ERROR(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
    M3D_ERROR(CL_INVALID_IMAGE_SIZE)
    M3D_ERROR(CL_INVALID_SAMPLER)
    M3D_ERROR(CL_INVALID_BINARY)
    M3D_ERROR(CL_INVALID_BUILD_OPTIONS)
    M3D_ERROR(CL_INVALID_PROGRAM)
    M3D_ERROR(CL_INVALID_PROGRAM_EXECUTABLE)
    M3D_ERROR(CL_INVALID_KERNEL_NAME)
    M3D_ERROR(CL_INVALID_KERNEL_DEFINITION)
    M3D_ERROR(CL_INVALID_KERNEL)
    M3D_ERROR(CL_INVALID_ARG_INDEX)
    M3D_ERROR(CL_INVALID_ARG_VALUE)
    M3D_ERROR(CL_INVALID_ARG_SIZE)
    M3D_ERROR(CL_INVALID_KERNEL_ARGS)
    M3D_ERROR(CL_INVALID_WORK_DIMENSION)
    M3D_ERROR(CL_INVALID_WORK_GROUP_SIZE)
    M3D_ERROR(CL_INVALID_WORK_ITEM_SIZE)
    M3D_ERROR(CL_INVALID_GLOBAL_OFFSET)
    M3D_ERROR(CL_INVALID_EVENT_WAIT_LIST)
    M3D_ERROR(CL_INVALID_EVENT)
    M3D_ERROR(CL_INVALID_OPERATION)
    M3D_ERROR(CL_INVALID_GL_OBJECT)
    M3D_ERROR(CL_INVALID_BUFFER_SIZE)
    M3D_ERROR(CL_INVALID_MIP_LEVEL)
    M3D_ERROR(CL_INVALID_GLOBAL_WORK_SIZE)
    M3D_ERROR(CL_INVALID_PROPERTY)
    M3D_ERROR(CL_INVALID_IMAGE_DESCRIPTOR)
    M3D_ERROR(CL_INVALID_COMPILER_OPTIONS)
    M3D_ERROR(CL_INVALID_LINKER_OPTIONS)
    M3D_ERROR(CL_INVALID_DEVICE_PARTITION_COUNT)
    M3D_ERROR(CL_INVALID_PIPE_SIZE)
    M3D_ERROR(CL_INVALID_DEVICE_QUEUE)
    M3D_ERROR(CL_INVALID_SPEC_ID)
    M3D_ERROR(CL_MAX_SIZE_RESTRICTION_EXCEEDED)
    M3D_ERROR(CL_PLATFORM_NOT_FOUND_KHR)
#undef M3D_ERROR
  }
  // The longest, "-2147483648", takes 12 bytes with its NUL. This result lives only as long as the
  // caller's scratch, unlike the literals above.
  std::snprintf(scratch, sizeof scratch, "%d", int(code));
  return scratch;
}

// Needs *p < end on entry, as the NUL is written even when no character fits. The cursor is left
// on that NUL, so the next append overwrites it: in 4 bytes, "ab" then "cd" gives "abc".
void append(char** p, char* end, const char* text) {
  while (*p < end - 1 && *text) *(*p)++ = *text++;
  **p = '\0';
}

void append_hex(char** p, char* end, std::uintptr_t value) {
  // Room for "0x", 16 digits and the NUL.
  char digits[24];
  std::snprintf(digits, sizeof digits, "0x%llx", (unsigned long long)value);
  append(p, end, digits);
}

void append_decimal(char** p, char* end, long long value) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%lld", value);
  append(p, end, digits);
}

bool copy_if_readable(const void* address, void* out, std::size_t size) {
  int ends[2];
  // Non-blocking, because nobody else drains the pipe: a size beyond what it holds makes the write
  // fall short and the result false, instead of hanging.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  ends[0] = above_standard_descriptors(ends[0]);
  ends[1] = above_standard_descriptors(ends[1]);
  // Either move can fail alone, so the end that is still open is closed here.
  if (ends[0] < 0 || ends[1] < 0) {
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return false;
  }
  // An unreadable address makes write fail with EFAULT or come up short. The read runs only after
  // a full write, so it finds all the bytes waiting.
  bool copied = write(ends[1], address, size) == ssize_t(size) && read(ends[0], out, size) == ssize_t(size);
  close(ends[0]);
  close(ends[1]);
  return copied;
}

}  // namespace m3dtools
