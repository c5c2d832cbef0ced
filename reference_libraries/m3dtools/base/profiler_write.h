// The low-level steps every file the profiler writes shares: a descriptor
// kept off 0-2, and the process's file size limit, which no write may cross
// (past it the kernel raises SIGXFSZ, whose default ends the program).
#pragma once

#include <cstddef>
#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The longest path the profiler makes for a file of its own.
inline constexpr std::size_t kOutputPathMax = 4096;

// The process's file size limit in bytes (past it a write raises SIGXFSZ).
std::uint64_t file_size_limit();

// `fd` moved to a descriptor >= 3 (close-on-exec) when open() handed out one
// of 0-2, which a program that closed its standard streams would later write
// to as its own; the original is closed. -1 (errno set) when it cannot be,
// the original closed too.
int above_standard_descriptors(int fd);

}  // namespace m3dtools
#pragma GCC visibility pop
