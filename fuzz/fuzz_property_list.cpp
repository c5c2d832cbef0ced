// The property list of $OPENCLWRAPPER_PROPERTIES: input "<key>\n<list>".
// Rule: the value of the first "key=value" entry (split at ',') whose key is
// exactly the key, cut at the longest value; entries without '=' or with an
// empty key never match.
#include "fuzz_input.h"
#include "input_parsers.h"

namespace {

bool expected(const std::string& list, const std::string& key, std::string* value) {
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(',', start);
    std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0 && entry.compare(0, eq, key) == 0 && eq == key.size()) {
      *value = entry.substr(eq + 1, kx_platform::kValueMax);
      return true;
    }
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx_fuzz::Split input = kx_fuzz::split_first_line(data, size);
  std::string list = input.rest.c_str();  // an environment value has no NUL
  char value[PROPERTY_VALUE_MAX];
  int length = -1;
  bool found = kx_platform::find_in_property_list(list.c_str(), input.first.c_str(), value, &length);
  std::string want;
  bool want_found = expected(list, input.first, &want);
  KX_FUZZ_CHECK(found == want_found, "found %d, expected %d", found, want_found);
  if (found) {
    KX_FUZZ_CHECK(length == int(want.size()) && want == value, "value \"%s\" (%d), expected \"%s\"", value, length,
                  want.c_str());
  }
  return 0;
}
