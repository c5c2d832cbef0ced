#include "profiler_html_text.h"

namespace m3dtools {

namespace {

// The length of the valid UTF-8 character at `c`, or 0.
std::size_t utf8_length(const unsigned char* c) {
  if (c[0] < 0x80) return 1;
  std::size_t n = c[0] >= 0xc2 && c[0] <= 0xdf ? 2 : c[0] >= 0xe0 && c[0] <= 0xef ? 3 : c[0] >= 0xf0 && c[0] <= 0xf4 ? 4 : 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((c[i] & 0xc0) != 0x80) return 0;
  // No overlong forms, surrogates or values past U+10FFFF.
  if (n == 3 && ((c[0] == 0xe0 && c[1] < 0xa0) || (c[0] == 0xed && c[1] >= 0xa0))) return 0;
  if (n == 4 && ((c[0] == 0xf0 && c[1] < 0x90) || (c[0] == 0xf4 && c[1] >= 0x90))) return 0;
  return n;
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
    std::size_t n = utf8_length(c);
    if (n == 0 || (n == 1 && *c < 0x20 && *c != '\t')) {
      out += "\ufffd";  // not a character, or a control character
      ++c;
    } else {
      out.append(reinterpret_cast<const char*>(c), n);
      c += n;
    }
  }
}

}  // namespace m3dtools
