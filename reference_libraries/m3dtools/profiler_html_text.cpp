/*
 * Turns text into page content in two ways: append_html_text walks outside names one UTF-8
 * character at a time, and appendf formats short pieces through a fixed stack buffer. Both only
 * add to the end of the caller's string.
 */
#include "profiler_html_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "profiler_utf8.h"

namespace m3dtools {

void append_html_text(std::string& out, const char* text, std::size_t max_characters) {
  const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t written = 0; *c; ++written) {
    // Tested only while text remains, so with a limit of 3 "abc" stays whole and "abcd" becomes
    // "abc" and the ellipsis. An entity counts as one character.
    if (written == max_characters) {
      out += "\u2026";
      return;
    }
    switch (*c) {
      case '<': out += "&lt;", ++c; continue;
      case '>': out += "&gt;", ++c; continue;
      case '&': out += "&amp;", ++c; continue;
      case '"': out += "&quot;", ++c; continue;
      case '\'': out += "&#39;", ++c; continue;
      default: break;
    }
    // strnlen stops at the terminator, so a character cut short by the end of the text is never
    // read past it.
    std::size_t n = utf8_length(c, strnlen(reinterpret_cast<const char*>(c), 4));
    if (n == 0 || (n == 1 && *c < 0x20 && *c != '\t')) {
      out += "\ufffd";  // not a character, or a control character
      ++c;
    } else {
      out.append(reinterpret_cast<const char*>(c), n);
      c += n;
    }
  }
}

void appendf(std::string& out, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the full length wanted: for 300, only the 255 bytes held are appended.
  if (n > 0) out.append(text, std::min<std::size_t>(std::size_t(n), sizeof text - 1));
}

}  // namespace m3dtools
