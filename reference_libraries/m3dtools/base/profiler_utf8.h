// UTF-8 as the profiler's reports need it: names come from the program
// (kernel names, thread names, device names, its own name) and may hold any
// bytes, or be cut from longer ones; the reports must hold valid UTF-8 only.
#pragma once

#include <cstddef>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The length of the valid UTF-8 character at `c` within `left` bytes (1 to
// 4), or 0 where none starts there: a stray continuation byte, an overlong
// form, a surrogate, a value past U+10FFFF, or a character cut short.
std::size_t utf8_length(const unsigned char* c, std::size_t left);

// The length of the longest start of `text` (`size` bytes) of at most `max`
// bytes that does not end inside a valid character: where a name must be
// cut, it is cut between characters.
std::size_t utf8_cut(const char* text, std::size_t size, std::size_t max);

// Copies `text` into `out` (`out_size` bytes with its NUL), cut between
// characters where it does not fit.
void copy_cut(char* out, std::size_t out_size, const char* text);

}  // namespace m3dtools
#pragma GCC visibility pop
