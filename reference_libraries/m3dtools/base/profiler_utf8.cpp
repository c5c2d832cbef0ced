#include "profiler_utf8.h"

#include <cstring>

namespace m3dtools {

std::size_t utf8_length(const unsigned char* c, std::size_t left) {
  if (left == 0) return 0;
  if (c[0] < 0x80) return 1;
  // The second byte's range depends on the first (no overlong forms, no
  // surrogates, nothing past U+10FFFF); later bytes are 0x80 to 0xbf.
  std::size_t n;
  unsigned char low = 0x80, high = 0xbf;
  if (c[0] >= 0xc2 && c[0] <= 0xdf) n = 2;
  else if (c[0] >= 0xe0 && c[0] <= 0xef) n = 3, low = c[0] == 0xe0 ? 0xa0 : 0x80, high = c[0] == 0xed ? 0x9f : 0xbf;
  else if (c[0] >= 0xf0 && c[0] <= 0xf4) n = 4, low = c[0] == 0xf0 ? 0x90 : 0x80, high = c[0] == 0xf4 ? 0x8f : 0xbf;
  else return 0;
  if (left < n || c[1] < low || c[1] > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((c[i] & 0xc0) != 0x80) return 0;
  return n;
}

std::size_t utf8_cut(const char* text, std::size_t size, std::size_t max) {
  if (size <= max) return size;
  const auto* c = reinterpret_cast<const unsigned char*>(text);
  std::size_t at = 0;
  while (at < max) {
    std::size_t n = utf8_length(c + at, size - at);
    if (n == 0) n = 1;  // a byte that is no character stands alone
    if (at + n > max) break;
    at += n;
  }
  return at;
}

void copy_cut(char* out, std::size_t out_size, const char* text) {
  if (out_size == 0) return;
  std::size_t size = strnlen(text, out_size);
  std::size_t n = utf8_cut(text, size, out_size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace m3dtools
