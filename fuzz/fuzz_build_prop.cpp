// build.prop: input "<key>\n<file content>", the content raw (NUL bytes
// included). Rule: lines split at '\n' (the last needs none); a line that
// starts with '#' or has no '=' or an empty key is skipped; the first line
// whose key (before the first '=') is exactly the key gives the value: the
// rest of the line up to a NUL byte, cut at the longest value, one final
// '\r' dropped. A NUL byte in a key matches nothing.
#include "fuzz_input.h"
#include "input_parsers.h"

namespace {

bool expected(const std::string& content, const std::string& key, std::string* value) {
  for (std::size_t start = 0; start < content.size();) {
    std::size_t newline = content.find('\n', start);
    std::string line = content.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
    start = newline == std::string::npos ? content.size() : newline + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.compare(0, eq, key) != 0 || eq != key.size()) continue;
    std::string v = line.substr(eq + 1);
    v = v.substr(0, v.find('\0'));
    v = v.substr(0, kx_platform::kValueMax);
    if (!v.empty() && v.back() == '\r') v.pop_back();
    *value = v;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx_fuzz::Split input = kx_fuzz::split_first_line(data, size);
  if (input.first.empty()) return 0;  // property_get never looks up an empty key
  char value[PROPERTY_VALUE_MAX];
  kx_platform::BuildPropScanner scanner(input.first.c_str(), value);
  bool found = false;
  for (std::size_t i = 0; i < input.rest.size() && !found; ++i) found = scanner.feed(input.rest[i]);
  if (!found) found = scanner.finish();
  std::string want;
  bool want_found = expected(input.rest, input.first, &want);
  KX_FUZZ_CHECK(found == want_found, "found %d, expected %d", found, want_found);
  if (found) {
    int length = scanner.store();
    KX_FUZZ_CHECK(length == int(want.size()) && std::string(value, std::size_t(length)) == want &&
                      value[length] == '\0',
                  "value of length %d, expected \"%s\"", length, want.c_str());
  }
  return 0;
}
