// System trace sections. Each section edge is one write, so lines from
// different threads never mix.
//   - The kernel's ftrace marker takes the Android trace-marker text
//     ("B|pid|name", "E|pid"); the kernel adds task, CPU and time.
//   - A marker file of the user's ($OPENCLWRAPPER_TRACE_MARKER) gets what the
//     kernel would have made of it, the systrace text format that trace
//     viewers import: a "# tracer: nop" header, then one line per edge,
//       <task>-<tid> (<pid>) [<cpu>] ..... <s>.<us>: tracing_mark_write: B|<pid>|<name>
//     timed by the monotonic clock.
// Nothing is formatted with printf on the way, and no digit by a division
// loop: the pid is made once per process, the head of a thread's lines when
// its CPU or the clock's seconds change, and each edge adds its microseconds
// from a table of digit pairs.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cutils/properties.h"
#include "cutils/trace.h"
#include "input_parsers.h"
#include "linux_platform/output_file.h"

namespace {

// What is set up once per process is then seen through one flag each, an
// acquire load on every call (pthread_once is a call of its own).
pthread_once_t tags_once = PTHREAD_ONCE_INIT;
std::atomic<bool> tags_read{false};
uint64_t enabled_tags = 0;

void read_tags() {
  char value[PROPERTY_VALUE_MAX];
  property_get("debug.atrace.tags.enableflags", value, "0");
  enabled_tags = kx_platform::parse_trace_tags(value);
  tags_read.store(true, std::memory_order_release);
}

// Appends the decimal digits of `value` at `out`; returns the end. Only for
// what is formatted once per process, thread or second.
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

// "00" to "99": the microseconds of every edge are three look-ups, and the
// divisions by constants are multiplications.
constexpr auto kPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i)
    pairs[std::size_t(2 * i)] = char('0' + i / 10), pairs[std::size_t(2 * i + 1)] = char('0' + i % 10);
  return pairs;
}();

char* put_six_digits(char* out, unsigned value) {  // value < 1000000
  std::memcpy(out, &kPairs[2 * (value / 10000)], 2);
  std::memcpy(out + 2, &kPairs[2 * (value / 100 % 100)], 2);
  std::memcpy(out + 4, &kPairs[2 * (value % 100)], 2);
  return out + 6;
}

char* put(char* out, const char* text, std::size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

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

// "<pid>", formatted once per process: again in a child after fork(). The
// text is copied as a whole array, its length counted.
struct Pid {
  char text[16];
  std::size_t length;
};
Pid process_pid;
std::atomic<unsigned> process_generation{0};

void format_pid() {
  process_pid.length = std::size_t(put_decimal(process_pid.text, unsigned(getpid())) - process_pid.text);
}
void after_fork_in_child() {
  format_pid();
  process_generation.fetch_add(1, std::memory_order_relaxed);
}

// The marker and the pid, once per process.
pthread_once_t start_once = PTHREAD_ONCE_INIT;
std::atomic<bool> started{false};
void start() {
  open_marker();
  if (marker_fd >= 0) {
    format_pid();
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
  }
  started.store(true, std::memory_order_release);
}

// What a marker file's line starts with, per thread:
//   "<task>-<tid> (<pid>) [<cpu>] ..... <seconds>."
// Each part is fetched no more often than it can change:
//   - the tid and pid once per process (again after fork());
//   - the CPU at every edge, since the thread may migrate between any two
//     (sched_getcpu reads what the kernel keeps for the thread, no system
//     call); the head is rewritten only when it differs;
//   - the seconds at every edge with the time, the head rewritten when they
//     move on;
//   - the name, which any thread of the process may change at any moment and
//     only a system call reads: once per second of the clock, when the
//     seconds move on, so that a renamed thread's lines show the new name from
//     its first edge in the next second, at one prctl per thread per second.
struct ThreadHead {
  unsigned generation = ~0u;  // process_generation when written
  int cpu = -1;
  long long second = -1;
  bool busy = false;  // set while this thread's edge uses the head
  unsigned tid = 0;
  char name[17] = {};
  std::size_t length = 0;
  char text[96] = {};  // copied whole: a fixed-size copy is a few moves
};
thread_local constinit ThreadHead thread_head;

char* put_head(char* out, const char* name, unsigned tid, int cpu, long long second) {
  out = put(out, name, std::strlen(name));
  *out++ = '-';
  out = put_decimal(out, tid);
  out = put(out, " (", 2);
  out = put(out, process_pid.text, process_pid.length);
  out = put(out, ") [", 3);
  out = put_decimal(out, unsigned(cpu), 3);
  out = put(out, "] ..... ", 8);
  out = put_decimal(out, (unsigned long long)second);
  *out++ = '.';
  return out;
}

void read_name(char (&name)[17]) {
  if (prctl(PR_GET_NAME, name) != 0 || !name[0]) std::strcpy(name, "<...>");
}

void rewrite_head(ThreadHead& h, unsigned generation, int cpu, long long second) {
  if (h.generation != generation) h.tid = unsigned(gettid());
  if (h.generation != generation || h.second != second) read_name(h.name);
  h.length = std::size_t(put_head(h.text, h.name, h.tid, cpu, second) - h.text);
  h.generation = generation, h.cpu = cpu, h.second = second;
}

constexpr std::size_t kLineMax = 512;

// Writes one edge: `kind` ('B' or 'E'), then "|<pid>", then "|<name>" for a
// begin. A name too long for the line is cut; the line stays whole.
void write_edge(char kind, const char* name) {
  if (!started.load(std::memory_order_acquire)) pthread_once(&start_once, start);
  if (marker_fd < 0) return;
  char line[kLineMax];
  char* out = line;
  if (!marker_is_kernel) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int cpu = sched_getcpu();
    if (cpu < 0) cpu = 0;
    unsigned generation = process_generation.load(std::memory_order_relaxed);
    // The head's address is looked up once (a call, in a shared library);
    // hidden from the compiler, which would rather look it up again than
    // keep it in a register.
    ThreadHead* head = &thread_head;
    asm("" : "+r"(head));
    ThreadHead& h = *head;
    if (h.busy) {
      // A signal handler's call on this thread, inside an edge of its own:
      // the head may be half written, so this line is made without it.
      char task[17];
      read_name(task);
      out = put_head(out, task, unsigned(gettid()), cpu, now.tv_sec);
    } else {
      h.busy = true;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (h.generation != generation || h.cpu != cpu || h.second != now.tv_sec)
        rewrite_head(h, generation, cpu, now.tv_sec);
      std::memcpy(out, h.text, sizeof h.text);
      out += h.length;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      h.busy = false;
    }
    out = put_six_digits(out, unsigned(now.tv_nsec / 1000));
    static constexpr char kEvent[] = ": tracing_mark_write: ";
    out = put(out, kEvent, sizeof kEvent - 1);
  }
  *out++ = kind;
  *out++ = '|';
  std::memcpy(out, process_pid.text, sizeof process_pid.text);
  out += process_pid.length;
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
    bool digit = (*c >= '0' && *c <= '9') || (base == 16 && ((*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')));
    if (!digit) return 0;
  }
  errno = 0;
  unsigned long long value = std::strtoull(text, nullptr, base);
  return errno == ERANGE ? 0 : value;
}

extern "C" uint64_t atrace_get_enabled_tags(void) {
  if (!tags_read.load(std::memory_order_acquire)) pthread_once(&tags_once, read_tags);
  return enabled_tags;
}

extern "C" void atrace_begin_body(const char* name) { write_edge('B', name ? name : ""); }

extern "C" void atrace_end_body(void) { write_edge('E', nullptr); }
