/*
 * Quotes arbitrary bytes as a JSON string, one character at a time as utf8_length finds them; the
 * output's space is not checked, so `out` must hold json_string_max(size) bytes.
 */
#include "profiler_json.h"

#include <cstring>

#include "profiler_utf8.h"

namespace m3dtools {

std::size_t json_string(char* out, const char* text, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  const auto* c = reinterpret_cast<const unsigned char*>(text);
  char* p = out;
  *p++ = '"';
  for (std::size_t at = 0; at < size;) {
    std::size_t n = utf8_length(c + at, size - at);
    // Only one byte is consumed, so a valid character right after a bad byte is still kept.
    if (n == 0) {
      std::memcpy(p, "\\ufffd", 6), p += 6;
      ++at;
      continue;
    }
    if (n > 1) {
      std::memcpy(p, c + at, n), p += n;
      at += n;
      continue;
    }
    unsigned char b = c[at++];
    if (b == '"' || b == '\\') {
      *p++ = '\\', *p++ = char(b);
    } else if (b == '\n') {
      *p++ = '\\', *p++ = 'n';
    } else if (b == '\t') {
      *p++ = '\\', *p++ = 't';
    } else if (b < 0x20) {
      std::memcpy(p, "\\u00", 4), p += 4;
      *p++ = kHex[b >> 4], *p++ = kHex[b & 15];
    } else {
      *p++ = char(b);
    }
  }
  *p++ = '"';
  return std::size_t(p - out);
}

}  // namespace m3dtools
