// Text for an HTML page: markup characters as entities, valid UTF-8 only.
// Names in the profiler's pages come from the program (kernel names, its
// own name, thread names, folders) and may hold anything.
#pragma once

#include <cstddef>
#include <string>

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

// Appends printf-formatted text of at most 255 bytes (numbers and markup of
// the page's own, never a name).
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace m3dtools
#pragma GCC visibility pop
