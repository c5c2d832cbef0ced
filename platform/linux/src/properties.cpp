// property_get over two sources: $OPENCLWRAPPER_PROPERTIES, then
// <vendor root>/build.prop. Both are scanned in place with fixed buffers:
// nothing is allocated, and a value is cut, never overflowed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cutils/properties.h"
#include "vendor_root.h"

namespace {

constexpr std::size_t kValueMax = PROPERTY_VALUE_MAX - 1;

// Copies up to kValueMax bytes of [begin, end) into value; returns the length.
int store_value(char* value, const char* begin, const char* end) {
  std::size_t n = std::size_t(end - begin);
  if (n > kValueMax) n = kValueMax;
  std::memcpy(value, begin, n);
  value[n] = '\0';
  return int(n);
}

// One "key=value" entry in [begin, end): true, with the value stored, when
// its key is `key`. Entries without '=' or with an empty key never match.
bool match_entry(const char* begin, const char* end, const char* key, char* value, int* length) {
  const char* eq = static_cast<const char*>(std::memchr(begin, '=', std::size_t(end - begin)));
  if (!eq || eq == begin) return false;
  std::size_t key_len = std::strlen(key);
  if (std::size_t(eq - begin) != key_len || std::memcmp(begin, key, key_len) != 0) return false;
  *length = store_value(value, eq + 1, end);
  return true;
}

bool from_environment(const char* key, char* value, int* length) {
  const char* list = secure_getenv("OPENCLWRAPPER_PROPERTIES");
  if (!list) return false;
  for (const char* entry = list;;) {
    const char* end = std::strchr(entry, ',');
    if (!end) end = entry + std::strlen(entry);
    if (match_entry(entry, end, key, value, length)) return true;
    if (!*end) return false;
    entry = end + 1;
  }
}

// Scans build.prop as a stream of characters, so that lines of any length
// are handled: a matching value is cut at kValueMax, everything else skipped.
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
          matching_ = matching_ && key_[position_] == c;
          if (matching_) ++position_;
        }
        return false;
      case kValue:
        if (c == '\n') return true;
        if (length_ < kValueMax) value_[length_++] = c;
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
  std::size_t length_ = 0;
};

bool from_build_prop(const char* key, char* value, int* length) {
  char path[4096];
  int n = std::snprintf(path, sizeof path, "%s/build.prop", kx_platform::vendor_root());
  if (n < 0 || std::size_t(n) >= sizeof path) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  BuildPropScanner scanner(key, value);
  bool found = false;
  char chunk[512];
  for (ssize_t got; !found && (got = read(fd, chunk, sizeof chunk)) > 0;)
    for (ssize_t i = 0; i < got && !found; ++i) found = scanner.feed(chunk[i]);
  if (!found) found = scanner.finish();
  close(fd);
  if (found) *length = scanner.store();
  return found;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  // As on Android, an empty value counts as unset and yields the default.
  int length = 0;
  if (key && *key && (from_environment(key, value, &length) || from_build_prop(key, value, &length)) &&
      length > 0)
    return length;
  const char* fallback = default_value ? default_value : "";
  return store_value(value, fallback, fallback + std::strlen(fallback));
}
