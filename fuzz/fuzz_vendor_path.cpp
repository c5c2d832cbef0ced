// Vendor library names: a bare file name leads to "<root>/lib64/<name>",
// "/vendor/<rest>" and "/system/vendor/<rest>" (a non-empty rest) to
// "<root>/<rest>"; every other name, and any name with a ".." component, is
// refused, as is a path that does not fit. Input: one byte of buffer size,
// then the name.
#include <cstring>

#include "fuzz_input.h"
#include "input_parsers.h"

namespace {

constexpr char kRoot[] = "/vendor-root";

bool has_parent_component(const std::string& name) {
  for (std::size_t start = 0;;) {
    std::size_t slash = name.find('/', start);
    if (name.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

bool expected(const std::string& name, std::size_t size, std::string* path) {
  if (name.empty() || has_parent_component(name)) return false;
  if (name.find('/') == std::string::npos) {
    *path = std::string(kRoot) + "/lib64/" + name;
  } else {
    std::string rest;
    for (const char* prefix : {"/system/vendor/", "/vendor/"})
      if (name.rfind(prefix, 0) == 0) {
        rest = name.substr(std::strlen(prefix));
        break;
      }
    if (rest.empty()) return false;
    *path = std::string(kRoot) + "/" + rest;
  }
  return path->size() < size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t buffer_size = std::size_t(data[0]) + 1;
  std::string name = kx_fuzz::c_string(data + 1, size - 1);
  std::string buffer(buffer_size, '\x7f');
  bool accepted = kx_platform::vendor_library_path(name.c_str(), kRoot, buffer.data(), buffer_size);
  std::string want;
  bool want_accepted = expected(name, buffer_size, &want);
  KX_FUZZ_CHECK(accepted == want_accepted, "\"%s\" accepted %d, expected %d", name.c_str(), accepted, want_accepted);
  if (accepted) {
    KX_FUZZ_CHECK(want == buffer.c_str(), "\"%s\" led to \"%s\", expected \"%s\"", name.c_str(), buffer.c_str(),
                  want.c_str());
    KX_FUZZ_CHECK(!has_parent_component(buffer.c_str()), "\"%s\" left the root", buffer.c_str());
  }
  return 0;
}
