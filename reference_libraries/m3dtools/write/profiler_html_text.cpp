#include "profiler_html_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "profiler_utf8.h"

namespace m3dtools {

namespace {

// Whether the valid character at `c` (`n` bytes) is one a page may not hold
// as it is, each an HTML parse error: a control character (C0 but tab, DEL,
// C1; a line break in a name would break the page's layout too) or a
// noncharacter (U+FDD0 to U+FDEF, and the last two of each plane).
bool unfit_for_html(const unsigned char* c, std::size_t n) {
  char32_t value = n == 1 ? c[0] : c[0] & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) value = value << 6 | (c[i] & 0x3f);
  return (value < 0x20 && value != '\t') || (value >= 0x7f && value <= 0x9f) || (value >= 0xfdd0 && value <= 0xfdef) ||
         (value & 0xfffe) == 0xfffe;
}

}  // namespace

void append_html_text(std::string& out, const char* text, std::size_t max_characters) {
  const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t written = 0; *c; ++written) {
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
    std::size_t n = utf8_length(c, strnlen(reinterpret_cast<const char*>(c), 4));
    if (n == 0 || unfit_for_html(c, n)) {
      out += "\ufffd";  // not a character (a byte each), or not one for a page
      c += n ? n : 1;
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
  if (n > 0) out.append(text, std::min<std::size_t>(std::size_t(n), sizeof text - 1));
}

}  // namespace m3dtools
