// System trace sections in the Android trace-marker text format. The marker
// is opened once, append-only; each section edge is one write, so lines from
// different threads never mix.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cutils/properties.h"
#include "cutils/trace.h"

namespace {

pthread_once_t tags_once = PTHREAD_ONCE_INIT;
uint64_t enabled_tags = 0;

// Decimal, or hexadecimal after "0x"; anything else (signs, blanks, trailing
// characters, overflow) reads as 0.
uint64_t parse_tags(const char* text) {
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (!*text) return 0;
  for (const char* c = text; *c; ++c) {
    bool digit = (*c >= '0' && *c <= '9') ||
                 (base == 16 && ((*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')));
    if (!digit) return 0;
  }
  errno = 0;
  unsigned long long value = std::strtoull(text, nullptr, base);
  return errno == ERANGE ? 0 : value;
}

void read_tags() {
  char value[PROPERTY_VALUE_MAX];
  property_get("debug.atrace.tags.enableflags", value, "0");
  enabled_tags = parse_tags(value);
}

pthread_once_t marker_once = PTHREAD_ONCE_INIT;
int marker_fd = -1;

void open_marker() {
  const char* chosen = secure_getenv("OPENCLWRAPPER_TRACE_MARKER");
  const char* candidates[] = {chosen, "/sys/kernel/tracing/trace_marker",
                              "/sys/kernel/debug/tracing/trace_marker"};
  for (const char* path : candidates) {
    if (!path || !*path) continue;
    // A chosen marker file is created when missing, and never bypassed.
    int create = path == chosen ? O_CREAT : 0;
    marker_fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | create, 0644);
    if (marker_fd >= 0 || path == chosen) return;
  }
}

void write_marker(const char* line, int length) {
  pthread_once(&marker_once, open_marker);
  if (marker_fd < 0 || length <= 0) return;
  ssize_t ignored = write(marker_fd, line, std::size_t(length));
  (void)ignored;  // a lost section is not an error of the traced call
}

}  // namespace

extern "C" uint64_t atrace_get_enabled_tags(void) {
  pthread_once(&tags_once, read_tags);
  return enabled_tags;
}

extern "C" void atrace_begin_body(const char* name) {
  char line[256];
  int n = std::snprintf(line, sizeof line, "B|%d|%s\n", int(getpid()), name);
  if (n >= int(sizeof line)) {  // keep the line whole: cut the name, not the newline
    n = int(sizeof line) - 1;
    line[n - 1] = '\n';
  }
  write_marker(line, n);
}

extern "C" void atrace_end_body(void) {
  char line[32];
  int n = std::snprintf(line, sizeof line, "E|%d\n", int(getpid()));
  write_marker(line, n);
}
