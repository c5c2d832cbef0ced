// System trace sections. Each section edge is one write, so lines from
// different threads never mix.
//   - The kernel's ftrace marker takes the Android trace-marker text
//     ("B|pid|name", "E|pid"); the kernel adds task, CPU and time.
//   - A marker file of the user's ($OPENCLWRAPPER_TRACE_MARKER) gets what the
//     kernel would have made of it, the systrace text format that trace
//     viewers import: a "# tracer: nop" header, then one line per edge,
//       <task>-<tid> (<pid>) [<cpu>] ..... <s>.<us>: tracing_mark_write: B|<pid>|<name>
//     timed by the monotonic clock.
// Nothing is formatted with printf on the way: the pid part is made once per
// process, the task part once per thread.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cutils/properties.h"
#include "cutils/trace.h"
#include "input_parsers.h"
#include "linux_platform/output_file.h"

namespace {

pthread_once_t tags_once = PTHREAD_ONCE_INIT;
uint64_t enabled_tags = 0;

void read_tags() {
  char value[PROPERTY_VALUE_MAX];
  property_get("debug.atrace.tags.enableflags", value, "0");
  enabled_tags = kx_platform::parse_trace_tags(value);
}

// Appends the decimal digits of `value` at `out`; returns the end.
char* put_decimal(char* out, unsigned long long value, int min_digits = 1) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < min_digits) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put(char* out, const char* text, std::size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

pthread_once_t marker_once = PTHREAD_ONCE_INIT;
int marker_fd = -1;
bool marker_is_kernel = false;

void open_marker() {
  const char* chosen = secure_getenv("OPENCLWRAPPER_TRACE_MARKER");
  if (chosen && *chosen) {
    // A chosen marker file is created when missing, and never bypassed.
    marker_fd = kx_platform::open_output_file(chosen, true, true);
    struct stat info;
    if (marker_fd >= 0 && fstat(marker_fd, &info) == 0 && info.st_size == 0) {
      static const char kHeader[] = "# tracer: nop\n#\n";
      ssize_t ignored = write(marker_fd, kHeader, sizeof kHeader - 1);
      (void)ignored;
    }
    return;
  }
  for (const char* path : {"/sys/kernel/tracing/trace_marker", "/sys/kernel/debug/tracing/trace_marker"}) {
    marker_fd = kx_platform::open_output_file(path, false, true);
    if (marker_fd >= 0) {
      marker_is_kernel = true;
      return;
    }
  }
}

// "<pid>", formatted once per process: again in a child after fork().
struct Pid {
  char text[12];
  std::size_t length;
};
Pid process_pid;
std::atomic<unsigned> process_generation{0};
pthread_once_t pid_once = PTHREAD_ONCE_INIT;

void format_pid() { process_pid.length = std::size_t(put_decimal(process_pid.text, unsigned(getpid())) - process_pid.text); }
void after_fork_in_child() {
  format_pid();
  process_generation.fetch_add(1, std::memory_order_relaxed);
}
void start_pid() {
  format_pid();
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

// "<task>-<tid> (<pid>) ", once per thread (and again after fork()).
struct ThreadPrefix {
  unsigned generation = ~0u;
  std::size_t length = 0;
  char text[64];
};
thread_local ThreadPrefix thread_prefix;

const ThreadPrefix& this_thread_prefix() {
  ThreadPrefix& p = thread_prefix;
  unsigned generation = process_generation.load(std::memory_order_relaxed);
  if (p.generation == generation) return p;
  char task[17] = {};
  if (prctl(PR_GET_NAME, task) != 0 || !task[0]) std::strcpy(task, "<...>");
  char* out = put(p.text, task, std::strlen(task));
  *out++ = '-';
  out = put_decimal(out, unsigned(syscall(SYS_gettid)));
  out = put(out, " (", 2);
  out = put(out, process_pid.text, process_pid.length);
  out = put(out, ") ", 2);
  p.length = std::size_t(out - p.text);
  p.generation = generation;
  return p;
}

constexpr std::size_t kLineMax = 512;

// Writes one edge: `kind` ('B' or 'E'), then "|<pid>", then "|<name>" for a
// begin. A name too long for the line is cut; the line stays whole.
void write_edge(char kind, const char* name) {
  pthread_once(&marker_once, open_marker);
  if (marker_fd < 0) return;
  pthread_once(&pid_once, start_pid);
  char line[kLineMax];
  char* out = line;
  if (!marker_is_kernel) {
    const ThreadPrefix& prefix = this_thread_prefix();
    out = put(out, prefix.text, prefix.length);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int cpu = sched_getcpu();
    *out++ = '[';
    out = put_decimal(out, unsigned(cpu < 0 ? 0 : cpu), 3);
    out = put(out, "] ..... ", 8);
    out = put_decimal(out, (unsigned long long)now.tv_sec);
    *out++ = '.';
    out = put_decimal(out, (unsigned long long)now.tv_nsec / 1000, 6);
    static const char kEvent[] = ": tracing_mark_write: ";
    out = put(out, kEvent, sizeof kEvent - 1);
  }
  *out++ = kind;
  *out++ = '|';
  out = put(out, process_pid.text, process_pid.length);
  if (name) {
    *out++ = '|';
    std::size_t room = std::size_t(line + kLineMax - 1 - out);
    std::size_t n = strnlen(name, room);
    out = put(out, name, n);
  }
  *out++ = '\n';
  ssize_t ignored = write(marker_fd, line, std::size_t(out - line));
  (void)ignored;  // a lost section is not an error of the traced call
}

}  // namespace

std::uint64_t kx_platform::parse_trace_tags(const char* text) {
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

extern "C" uint64_t atrace_get_enabled_tags(void) {
  pthread_once(&tags_once, read_tags);
  return enabled_tags;
}

extern "C" void atrace_begin_body(const char* name) { write_edge('B', name ? name : ""); }

extern "C" void atrace_end_body(void) { write_edge('E', nullptr); }
