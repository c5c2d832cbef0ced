// What the fuzz targets share: splitting an input into C strings, and the
// check that stops the run with the input that broke a rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kx_fuzz {

// The first line of the input (up to '\n', cut at a NUL as a C string is)
// and the rest, raw.
struct Split {
  std::string first;
  std::string rest;
};
inline Split split_first_line(const std::uint8_t* data, std::size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  std::size_t newline = all.find('\n');
  Split s;
  s.first = all.substr(0, newline);
  s.rest = newline == std::string::npos ? std::string() : all.substr(newline + 1);
  s.first = s.first.c_str();
  return s;
}

inline std::string c_string(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size).c_str();
}

}  // namespace kx_fuzz

// A broken rule: the message, then abort so that libFuzzer keeps the input.
#define KX_FUZZ_CHECK(condition, ...) \
  do { \
    if (!(condition)) { \
      std::fprintf(stderr, "rule broken: " __VA_ARGS__); \
      std::fprintf(stderr, "\n"); \
      std::abort(); \
    } \
  } while (0)
