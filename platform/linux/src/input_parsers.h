// The parsers of the platform layer's outside input (properties, the trace
// tags, vendor library names), pure functions of their arguments so that the
// fuzzers check them directly against the rules written here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cutils/properties.h"

namespace kx_platform {

// The longest value a property look-up stores.
inline constexpr std::size_t kValueMax = PROPERTY_VALUE_MAX - 1;

// "key=value,key=value": the value of the first entry whose key is exactly
// `key` (entries without '=' or with an empty key never match), cut at
// kValueMax into `value`, its length into *length.
bool find_in_property_list(const char* list, const char* key, char* value, int* length);

// Scans build.prop as a stream of characters, so that lines of any length
// are handled: a matching value is cut at kValueMax, everything else skipped.
// A NUL byte is data: it matches no key character, and a value ends at it
// (a C string cannot hold it).
class BuildPropScanner {
 public:
  BuildPropScanner(const char* key, char* value) : key_(key), value_(value) {}

  // Feeds one character; true once the key's value is complete.
  bool feed(char c) {
    switch (state_) {
      case kLineStart:
        if (c == '\n') return false;
        if (c == '#') {
          state_ = kSkip;
          return false;
        }
        state_ = kKey;
        position_ = 0;
        matching_ = true;
        [[fallthrough]];
      case kKey:
        if (c == '\n') {
          state_ = kLineStart;  // no '=': malformed
        } else if (c == '=') {
          state_ = (position_ > 0 && matching_ && key_[position_] == '\0') ? kValue : kSkip;
        } else {
          matching_ = matching_ && c != '\0' && key_[position_] == c;
          if (matching_) ++position_;
        }
        return false;
      case kValue:
        if (c == '\n') return true;
        if (c == '\0') value_ended_ = true;
        if (!value_ended_ && length_ < kValueMax) value_[length_++] = c;
        return false;
      case kSkip:
        if (c == '\n') state_ = kLineStart;
        return false;
    }
    return false;
  }

  // At the end of the file a value line needs no newline.
  bool finish() { return state_ == kValue; }

  int store() {
    if (length_ > 0 && value_[length_ - 1] == '\r') --length_;
    value_[length_] = '\0';
    return int(length_);
  }

 private:
  enum State { kLineStart, kKey, kValue, kSkip } state_ = kLineStart;
  const char* key_;
  char* value_;
  std::size_t position_ = 0;
  bool matching_ = true;
  bool value_ended_ = false;
  std::size_t length_ = 0;
};

// The trace tags of a property value: decimal, or hexadecimal after "0x";
// anything else (signs, blanks, trailing characters, overflow) reads as 0.
std::uint64_t parse_trace_tags(const char* text);

// Where a vendor library name leads below `root`: a bare file name to
// "<root>/lib64/<name>", "/vendor/<rest>" and "/system/vendor/<rest>" to
// "<root>/<rest>"; refused (false) are empty names, names with a ".."
// component, other paths and a result longer than `size`.
bool vendor_library_path(const char* name, const char* root, char* path, std::size_t size);

}  // namespace kx_platform
