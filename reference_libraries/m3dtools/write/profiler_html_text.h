// Text for an HTML page: markup characters as entities, valid UTF-8 only.
// Names in the profiler's pages come from the program (kernel names, its
// own name, thread names, folders) and may hold anything.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Appends `text` with `<`, `>`, `&` and both quotes as entities (so that it
// is safe in an element and in a quoted attribute), every byte that is not
// part of a valid UTF-8 character, and every control character but tab
// (C0, DEL, C1) and noncharacter (each an HTML parse error) as U+FFFD; at
// most `max_characters` characters, then an ellipsis, so a cut falls only
// between characters.
void append_html_text(std::string& out, const char* text, std::size_t max_characters = ~std::size_t(0));

// Appends the decimal digits of `value`.
void append_uint(std::string& out, unsigned long long value);

// Appends a share as "55.9%", one decimal, as the text reports write it.
void append_percent(std::string& out, double percent);

// Appends a duration of `ns` nanoseconds in the unit that fits it, three
// decimals: "0.821 µs", "313.994 µs", "21.964 ms", "75.158 s" (the unit chosen
// by the value as rounded, so 999.9996 µs is "1.000 ms"). Every time the
// page shows is written by it, so that no two parts of the page differ.
void append_duration(std::string& out, double ns);
std::string duration_text(double ns);

// Appends a command line as a shell would take it back: each argument as
// it is where it holds only characters that mean nothing to a shell, else in
// single quotes; then escaped as append_html_text does (it is the
// program's, and may hold anything).
void append_command_line(std::string& out, const std::vector<std::string>& arguments);

// Appends printf-formatted text of at most 255 bytes (numbers and markup of
// the page's own, never a name).
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace m3dtools
#pragma GCC visibility pop
