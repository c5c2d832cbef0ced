// property_get over two sources: $OPENCLWRAPPER_PROPERTIES, then
// <vendor root>/build.prop. Both are scanned in place with fixed buffers:
// nothing is allocated, and a value is cut, never overflowed. What build.prop
// answered is kept until the file changes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cutils/properties.h"
#include "input_parsers.h"
#include "vendor_root.h"

namespace {

using kx_platform::kValueMax;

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

}  // namespace

bool kx_platform::find_in_property_list(const char* list, const char* key, char* value, int* length) {
  for (const char* entry = list;;) {
    const char* end = std::strchr(entry, ',');
    if (!end) end = entry + std::strlen(entry);
    if (match_entry(entry, end, key, value, length)) return true;
    if (!*end) return false;
    entry = end + 1;
  }
}

namespace {

bool from_environment(const char* key, char* value, int* length) {
  const char* list = secure_getenv("OPENCLWRAPPER_PROPERTIES");
  return list && kx_platform::find_in_property_list(list, key, value, length);
}

// Reads the file at `path` once for `key`. Only a regular file is read; the
// open never blocks (a FIFO there would stall the caller for good).
bool scan_build_prop(const char* path, const char* key, char* value, int* length) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  kx_platform::BuildPropScanner scanner(key, value);
  bool found = false;
  char chunk[4096];
  for (ssize_t got; !found && (got = read(fd, chunk, sizeof chunk)) > 0;)
    for (ssize_t i = 0; i < got && !found; ++i) found = scanner.feed(chunk[i]);
  if (!found) found = scanner.finish();
  close(fd);
  if (found) *length = scanner.store();
  return found;
}

// The answers already read from build.prop, valid while the file keeps its
// identity (device, inode, size, modification time): the file is read once
// per key and change, not once per look-up. The callers ask for a fixed few
// keys; past kCachedKeys the rest are read each time.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return {};
  return {true, info.st_dev, info.st_ino, info.st_size,
          (long long)info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

constexpr std::size_t kCachedKeyMax = 96;  // longer keys are read each time
struct Answer {
  char key[kCachedKeyMax];
  bool found;
  int length;
  char value[PROPERTY_VALUE_MAX];
};
constexpr std::size_t kCachedKeys = 32;

// Guards the cache; a leaf lock, never held across a file read. Fresh in a
// fork child.
pthread_mutex_t cache_mutex = PTHREAD_MUTEX_INITIALIZER;
FileIdentity cached_file;
Answer cached[kCachedKeys];
std::size_t cached_count = 0;

pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;
void register_fork_handlers() {
  pthread_atfork([] { pthread_mutex_lock(&cache_mutex); }, [] { pthread_mutex_unlock(&cache_mutex); },
                 [] { pthread_mutex_unlock(&cache_mutex); });  // a plain mutex: the forking thread may release it
}

// The cached answer for `key` if the file is still `file`; -1 if none.
int cached_answer(const FileIdentity& file, const char* key, char* value, int* length) {
  int result = -1;
  pthread_mutex_lock(&cache_mutex);
  if (!(cached_file == file)) {
    cached_file = file;
    cached_count = 0;
  }
  for (std::size_t i = 0; i < cached_count; ++i) {
    if (std::strcmp(cached[i].key, key) != 0) continue;
    result = cached[i].found;
    if (cached[i].found) {
      std::memcpy(value, cached[i].value, std::size_t(cached[i].length) + 1);
      *length = cached[i].length;
    }
    break;
  }
  pthread_mutex_unlock(&cache_mutex);
  return result;
}

void remember(const FileIdentity& file, const char* key, bool found, const char* value, int length) {
  if (std::strlen(key) >= kCachedKeyMax) return;
  pthread_mutex_lock(&cache_mutex);
  if (cached_file == file && cached_count < kCachedKeys) {
    Answer& a = cached[cached_count++];
    std::strcpy(a.key, key);
    a.found = found;
    a.length = found ? length : 0;
    if (found) std::memcpy(a.value, value, std::size_t(length) + 1);
  }
  pthread_mutex_unlock(&cache_mutex);
}

bool from_build_prop(const char* key, char* value, int* length) {
  pthread_once(&fork_handlers_once, register_fork_handlers);
  char path[4096];
  int n = std::snprintf(path, sizeof path, "%s/build.prop", kx_platform::vendor_root());
  if (n < 0 || std::size_t(n) >= sizeof path) return false;
  FileIdentity file = identity_of(path);
  if (!file.exists) return false;
  int known = cached_answer(file, key, value, length);
  if (known >= 0) return known == 1;
  bool found = scan_build_prop(path, key, value, length);
  remember(file, key, found, value, found ? *length : 0);
  return found;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  // As on Android, an empty value counts as unset and yields the default.
  int length = 0;
  if (key && *key && (from_environment(key, value, &length) || from_build_prop(key, value, &length)) && length > 0)
    return length;
  const char* fallback = default_value ? default_value : "";
  return store_value(value, fallback, fallback + std::strlen(fallback));
}
