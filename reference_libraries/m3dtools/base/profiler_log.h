// The profiler's log lines: through the services library's log when it is
// loaded (so they land where the stack's own messages do), else on standard
// error in the same layout, written the same way (kx_log_write.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kx_cl.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

inline constexpr int kLogError = 2;
inline constexpr int kLogInfo = 4;
inline constexpr const char* kProfilerLogTag = "Vireon-Profiler";

// One line, naming the logging function and line as the stack's messages do.
void log_line(int level, int line, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));
#define M3D_LOG(level, ...) ::m3dtools::log_line(level, __LINE__, __func__, __VA_ARGS__)

// From now on the profiler's own lines (where the services library is not
// loaded) go to `fd`, a file of the run's folder, kept open from then on.
void use_own_log_file(int fd);

// "CL_INVALID_VALUE" for -30; a number for a code without a name.
const char* error_name(cl_int code, char (&scratch)[16]);

// Appends `value` to [*p, end) as the timeline and the log show an argument:
// a handle or pointer in hex, an integer in decimal. Never writes past end.
void append(char** p, char* end, const char* text);
void append_hex(char** p, char* end, std::uintptr_t value);
void append_decimal(char** p, char* end, long long value);

// Copies `size` bytes at the program's `address` into `out` when the system
// says they can be read (a write from them into a pipe of the profiler's own,
// made and closed here, fails instead of faulting); false otherwise. For
// error lines: a pointer of a failed call may never have been checked.
bool copy_if_readable(const void* address, void* out, std::size_t size);

template <typename T>
void append_argument(char** p, char* end, T value) {
  if constexpr (std::is_pointer_v<T>) append_hex(p, end, reinterpret_cast<std::uintptr_t>(value));
  else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) append_decimal(p, end, (long long)value);
  else append(p, end, "?");
}

}  // namespace m3dtools
#pragma GCC visibility pop
