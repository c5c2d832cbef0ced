// The reference platform services library "libdvk.so" for Linux: string
// functions, the panel settings record and logging.
//
// Settings (system properties, read through the platform layer):
//   debug.dvk.trace_driver_calls=1   system tracing of driver calls (panel byte 273, bit 5)
//   debug.dvk.profiler_default=1     the profiler's default (panel word 568, bit 0)
//   debug.dvk.log_file=<path>        append log lines to this file instead of standard error
//   debug.cl.profiler.log_file=1     the profiler will hand over a log file of its report folder
//                                    (os_alog_set_file): lines are held in memory until then
#include <cutils/properties.h>
#include <linux_platform/output_file.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_log_line.h"
#include "kx_log_write.h"
#include "kx_name_prefixes.h"
#include "kx_services_library.h"
#include "kx_string_copy.h"
#include "kx_switch_word.h"

#define DVK_EXPORT extern "C" KX_EXPORT

namespace {

// The panel settings record: filled once, never moves.
constexpr std::size_t kPanelSize = 1024;
static_assert(kx_panel::kMinimumSize <= kPanelSize);

alignas(8) unsigned char panel[kPanelSize];
pthread_once_t panel_once = PTHREAD_ONCE_INIT;
// Set (release) once the record is filled: the driver tier asks for the
// record at both edges of every locked call, so after the first fill the
// answer is one load and a predictable branch.
std::atomic<bool> panel_ready{false};

bool property_on(const char* key) {
  char value[PROPERTY_VALUE_MAX];
  property_get(key, value, "0");
  return std::atoi(value) != 0;
}

void fill_panel() {
  if (property_on("debug.dvk.trace_driver_calls")) panel[kx_panel::kTraceByte] |= kx_panel::kTraceMask;
  std::uint32_t word = property_on("debug.dvk.profiler_default") ? kx_panel::kProfilerMask : 0u;
  std::memcpy(panel + kx_panel::kProfilerWord, &word, sizeof word);
  panel_ready.store(true, std::memory_order_release);
}

// Where log lines go: standard error, or the file the settings name, and
// the file that was when the first line was written (kx_log_write.h); later
// the file a library handed over (os_alog_set_file). Both stay for the
// life of the process: a line being written on another thread may still
// use the first when the second is published.
struct Destination {
  int fd = STDERR_FILENO;
  KxLogTarget target;
};
pthread_once_t log_once = PTHREAD_ONCE_INIT;
Destination first_destination, handed_destination;
std::atomic<const Destination*> destination{&first_destination};
// Lines not written: the descriptor names another file now, or the write
// failed or was cut short, or a held line did not fit in the buffer.
std::atomic<unsigned long long> lines_not_written{0};

// Until a file is handed over, lines wait here, in the order written: a
// few screens of them; the rest are counted and said when the hold ends.
// The lock is taken only while the hold lasts, and is a leaf: nothing runs
// under it but the copy into the buffer and the log's own writes.
constexpr std::size_t kHeldBytes = 16384;
pthread_mutex_t hold_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> holding{false};
bool handed = false;  // under hold_mutex
char held[kHeldBytes];
std::size_t held_used = 0;
unsigned long long held_dropped = 0;

// The settings' on/off rule, as the profiler reads its controls.
bool switched_on(const char* key) {
  char value[PROPERTY_VALUE_MAX];
  int length = property_get(key, value, "");
  if (length <= 0) return false;
  if (int word = kx_switch_word(value, std::size_t(length)); word >= 0) return word == 1;
  int at = value[0] == '-';
  while (at < length && value[at] == '0') ++at;
  return at == length - 1 && value[at] == '1' && value[0] != '-';
}

// A child of a fork has no profiler of its own to hand a file over: its
// lines go where they would have gone without the hold, and the parent's
// held lines stay the parent's to write. The lock is not taken before the
// fork: it is a leaf, taken inside a line of a caller that may hold the
// OpenCL library's locks, whose own fork handlers run after this one (they
// were registered first) and would wait for them in the wrong order. So
// the child, whose only thread is the forking one, makes it anew, and drops
// the buffer another thread may have been writing at the copy.
void hold_in_child() {
  pthread_mutex_init(&hold_mutex, nullptr);
  held_used = 0, held_dropped = 0;
  holding.store(false, std::memory_order_release);
}

void open_log() {
  char path[PROPERTY_VALUE_MAX];
  if (property_get("debug.dvk.log_file", path, "") > 0) {
    int fd = kx_platform::open_output_file(path, true, false);
    if (fd >= 0) first_destination.fd = fd;
  }
  first_destination.target = kx_log_target_of(first_destination.fd);
  if (switched_on("debug.cl.profiler.log_file")) {
    pthread_atfork(nullptr, nullptr, hold_in_child);
    holding.store(true, std::memory_order_release);
  }
}

bool write_line(const Destination& to, const char* text, std::size_t size) {
  if (kx_log_write(to.fd, to.target, text, size)) return true;
  lines_not_written.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Ends the hold (under hold_mutex): the held lines, then a line for those
// that did not fit, go to `to`, which every later line goes to.
void end_hold(const Destination* to) {
  std::size_t at = 0;
  while (at < held_used) {
    std::size_t end = at;
    while (held[end] != '\n') ++end;  // every held line ends with one
    write_line(*to, held + at, end + 1 - at);
    at = end + 1;
  }
  if (held_dropped) {
    char text[256];
    int n = kx_log_line_head(text, sizeof text, 3, "Vireon-UNKNOWN", "os_alog", __LINE__);
    if (n > 0 && std::size_t(n) < sizeof text) {
      n += std::snprintf(text + n, sizeof text - std::size_t(n),
                         "%llu log lines before the log file was handed over did not fit in %zu bytes: lost\n",
                         held_dropped, kHeldBytes);
      if (std::size_t(n) < sizeof text) write_line(*to, text, std::size_t(n));
    }
  }
  held_used = 0, held_dropped = 0;
  destination.store(to, std::memory_order_release);
  holding.store(false, std::memory_order_release);
}

// Held while the hold lasts, under its lock; false once it has ended.
bool hold(const char* text, std::size_t size) {
  pthread_mutex_lock(&hold_mutex);
  const bool still = holding.load(std::memory_order_relaxed);
  if (still) {
    if (held_used + size <= kHeldBytes) {
      std::memcpy(held + held_used, text, size);
      held_used += size;
    } else {
      ++held_dropped;
      lines_not_written.fetch_add(1, std::memory_order_relaxed);
    }
  }
  pthread_mutex_unlock(&hold_mutex);
  return still;
}

// At the end of the process, lines still held (no file was handed over:
// the profiler was not loaded, or could not make its folder) go where
// they would have gone without the hold, rather than nowhere. A process
// ended by a signal or _exit loses them.
__attribute__((destructor)) void write_held_at_exit() {
  if (!holding.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&hold_mutex);
  if (holding.load(std::memory_order_relaxed)) end_hold(&first_destination);
  pthread_mutex_unlock(&hold_mutex);
}

}  // namespace

DVK_EXPORT int os_strncmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }

DVK_EXPORT size_t os_strlcpy(char* destination, const char* source, size_t size) {
  return kx_string_copy(destination, source, size);
}

DVK_EXPORT dvk_panel_settings* get_panel_settings(void) {
  if (!panel_ready.load(std::memory_order_acquire)) [[unlikely]]
    pthread_once(&panel_once, fill_panel);
  return reinterpret_cast<dvk_panel_settings*>(panel);
}

// One line per call, in the layout of "logcat -v threadtime":
//   MM-DD HH:MM:SS.mmm   PID   TID L TAG: function:line message
// written with a single write, so lines of different threads never mix. An
// overlong message is cut; the line always ends with one newline. The line
// never raises SIGPIPE or SIGXFSZ and never goes into a file the program
// opened in place of the one the first line went to (kx_log_write.h): such
// a line is counted, and -1 returned. While lines are held (see
// os_alog_set_file) a line is kept in memory and 0 returned.
DVK_EXPORT int os_alog(int level, const char* tag, const void*, int line, const char* function, const char* format,
                       ...) {
  pthread_once(&log_once, open_log);
  char text[1024];
  int n = kx_log_line_head(text, sizeof text, level, tag, function, line);
  if (n < 0) return -1;
  std::size_t used = std::size_t(n) < sizeof text - 1 ? std::size_t(n) : sizeof text - 2;
  va_list args;
  va_start(args, format);
  int m = format ? std::vsnprintf(text + used, sizeof text - 1 - used, format, args) : 0;
  va_end(args);
  if (m > 0) used += std::size_t(m) < sizeof text - 1 - used ? std::size_t(m) : sizeof text - 2 - used;
  while (used > 0 && text[used - 1] == '\n') --used;
  text[used++] = '\n';
  if (holding.load(std::memory_order_acquire) && hold(text, used)) [[unlikely]]
    return 0;
  return write_line(*destination.load(std::memory_order_acquire), text, used) ? 0 : -1;
}

// The lines os_alog could not write (see above), for a test or a tool that
// wants to know what its log lost.
DVK_EXPORT unsigned long long os_alog_lines_not_written(void) {
  return lines_not_written.load(std::memory_order_relaxed);
}

// A library (the profiler) hands over the file every later line goes to,
// in place of standard error or debug.dvk.log_file's: `fd`, opened for
// appending, which this library keeps open from then on. The lines held
// so far are written there first. -1 for `fd` says no file will come: the
// held lines go where they would have gone without the hold (0). Only the
// first file is taken: 0 then; -1 (the caller keeps `fd`) for a later one.
DVK_EXPORT int os_alog_set_file(int fd) {
  pthread_once(&log_once, open_log);
  pthread_mutex_lock(&hold_mutex);
  int taken = -1;
  if (fd < 0) {
    if (holding.load(std::memory_order_relaxed)) end_hold(&first_destination);
    taken = 0;
  } else if (!handed) {
    handed = true;
    handed_destination.fd = fd;
    handed_destination.target = kx_log_target_of(fd);
    end_hold(&handed_destination);
    taken = 0;
  }
  pthread_mutex_unlock(&hold_mutex);
  return taken;
}
