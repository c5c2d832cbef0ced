// strlcpy as the services library's os_strlcpy defines it: copies at most
// size - 1 bytes and terminates when size > 0; returns the source's length.
#pragma once

#include <cstddef>
#include <cstring>

inline std::size_t kx_string_copy(char* destination, const char* source, std::size_t size) {
  std::size_t length = std::strlen(source);
  if (size > 0) {
    std::size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(destination, source, n);
    destination[n] = '\0';
  }
  return length;
}
