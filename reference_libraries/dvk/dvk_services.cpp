// The reference platform services library "libdvk.so" for Linux: string
// functions, the panel settings record and logging.
//
// Settings (system properties, read through the platform layer):
//   debug.dvk.trace_driver_calls=1   system tracing of driver calls (panel byte 273, bit 5)
//   debug.dvk.profiler_default=1     the profiler's default (panel word 568, bit 0)
//   debug.dvk.log_file=<path>        append log lines to this file instead of standard error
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

// Where log lines go: standard error, or the file the settings name; and
// the file that was when the first line was written (kx_log_write.h).
pthread_once_t log_once = PTHREAD_ONCE_INIT;
int log_fd = STDERR_FILENO;
KxLogTarget log_target;
// Lines not written: the descriptor names another file now, or the write
// failed or was cut short.
std::atomic<unsigned long long> lines_not_written{0};

void open_log() {
  char path[PROPERTY_VALUE_MAX];
  if (property_get("debug.dvk.log_file", path, "") > 0) {
    int fd = kx_platform::open_output_file(path, true, false);
    if (fd >= 0) log_fd = fd;
  }
  log_target = kx_log_target_of(log_fd);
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
// never raises SIGPIPE and never goes into a file the program opened in
// place of the one the first line went to (kx_log_write.h): such a line is
// counted, and -1 returned.
DVK_EXPORT int os_alog(int level, const char* tag, const void*, int line, const char* function,
                       const char* format, ...) {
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
  if (kx_log_write(log_fd, log_target, text, used)) return 0;
  lines_not_written.fetch_add(1, std::memory_order_relaxed);
  return -1;
}

// The lines os_alog could not write (see above), for a test or a tool that
// wants to know what its log lost.
DVK_EXPORT unsigned long long os_alog_lines_not_written(void) {
  return lines_not_written.load(std::memory_order_relaxed);
}
