// JSON strings for the timeline, from names that may hold any bytes: the
// file is valid UTF-8 JSON whatever the program named its kernels, threads
// or itself.
#pragma once

#include <cstddef>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The most bytes json_string writes for `size` bytes of text: two quotes
// and at most six bytes (an escape) for each byte.
constexpr std::size_t json_string_max(std::size_t size) { return 6 * size + 2; }

// Writes `text` (`size` bytes) into `out` as a JSON string: quote and
// backslash escaped, control characters (NUL included) as \u00XX or their
// short escapes, each byte that is not part of a valid UTF-8 character as
// \ufffd (U+FFFD, the replacement character), valid characters as they are.
// Returns the bytes written.
std::size_t json_string(char* out, const char* text, std::size_t size);

}  // namespace m3dtools
#pragma GCC visibility pop
