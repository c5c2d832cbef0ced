// The trace tags property: decimal, or hexadecimal after "0x"/"0X", every
// other character refused; an empty number, anything refused and anything
// beyond 64 bits read as 0.
#include "fuzz_input.h"
#include "input_parsers.h"

namespace {

std::uint64_t expected(const std::string& text) {
  unsigned base = 10;
  std::size_t at = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, at = 2;
  if (at == text.size()) return 0;
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else return 0;
    if (value > (UINT64_MAX - digit) / base) return 0;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = kx_fuzz::c_string(data, size);
  std::uint64_t got = kx_platform::parse_trace_tags(text.c_str()), want = expected(text);
  KX_FUZZ_CHECK(got == want, "\"%s\" read as %llu, expected %llu", text.c_str(), (unsigned long long)got,
                (unsigned long long)want);
  return 0;
}
