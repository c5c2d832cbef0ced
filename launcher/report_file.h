// Reading a file of a report folder: folders may be shared with other
// runs and other users' programs, so what is at a report's name may be a
// FIFO, a link, a device or a file of any size.
#pragma once

#include <cstddef>
#include <string>

namespace kxprof {

// The largest report file read (a report of a long run is a few MB).
inline constexpr std::size_t kReportFileMax = 64u << 20;

enum class FileRead { kRead, kMissing, kRefused };

// Reads `path` whole when it is a regular file of at most `limit` bytes,
// without blocking (a FIFO without a writer) and without following a link
// at its name. kRefused, with `why` ("a FIFO", "larger than 64 MiB", an
// error), for anything else.
FileRead read_regular_file(const std::string& path, std::size_t limit, std::string* text, std::string* why);

}  // namespace kxprof
