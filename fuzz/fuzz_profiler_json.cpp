// The profiler's JSON strings for the timeline: for any bytes, a string that
// a real JSON parser (nlohmann-json) reads back, that is valid UTF-8, and
// whose value is the input with each byte that is not part of a valid UTF-8
// character replaced by U+FFFD; and a cut of a name never falls inside a
// character and keeps as much as fits.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fuzz_input.h"
#include "profiler_json.h"
#include "profiler_utf8.h"

namespace {

// The length of the well-formed UTF-8 sequence at `s`, or 0: decoded to its
// value and checked against the ranges a character may take (a second
// reading, apart from the profiler's table of byte ranges).
std::size_t reference_length(const unsigned char* s, std::size_t left) {
  unsigned char c = s[0];
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || n > left) return 0;
  std::uint32_t value = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) {
    if ((s[k] & 0xc0) != 0x80) return 0;
    value = (value << 6) | (s[k] & 0x3f);
  }
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < least[n] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  return n;
}

// The input as its JSON string must read back.
std::string replaced(const unsigned char* s, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < size;) {
    std::size_t n = reference_length(s + at, size - at);
    if (n) out.append(reinterpret_cast<const char*>(s + at), n), at += n;
    else out += "\xef\xbf\xbd", ++at;
  }
  return out;
}

bool valid_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = reference_length(s + at, text.size() - at);
    if (!n) return false;
    at += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<char> out(m3dtools::json_string_max(size));
  std::size_t n = m3dtools::json_string(out.data(), text, size);
  KX_FUZZ_CHECK(n <= out.size(), "%zu bytes written for %zu", n, size);
  std::string written(out.data(), n);
  KX_FUZZ_CHECK(valid_utf8(written), "the string written is not valid UTF-8");
  nlohmann::json parsed = nlohmann::json::parse(written, nullptr, false);
  KX_FUZZ_CHECK(!parsed.is_discarded() && parsed.is_string(), "not a JSON string: %s", written.c_str());
  KX_FUZZ_CHECK(parsed.get<std::string>() == replaced(data, size), "read back differently: %s", written.c_str());

  // Cuts at every length up to the input's.
  const std::string whole = replaced(data, size);
  for (std::size_t max = 0; max <= size && max <= 64; ++max) {
    std::size_t cut = m3dtools::utf8_cut(text, size, max);
    KX_FUZZ_CHECK(cut <= max, "cut at %zu past %zu", cut, max);
    KX_FUZZ_CHECK(replaced(data, cut) + replaced(data + cut, size - cut) == whole, "cut at %zu inside a character",
                  cut);
    if (cut < size) {
      std::size_t next = reference_length(data + cut, size - cut);
      KX_FUZZ_CHECK(cut + (next ? next : 1) > max, "cut at %zu where %zu would fit", cut, max);
    }
  }
  return 0;
}
