// The head of a log line in the layout of "logcat -v threadtime", written by
// the services library's log and, where that library is not loaded, by the
// profiler's own in the same layout:
//   MM-DD HH:MM:SS.mmm   PID   TID L TAG: function:line message
#pragma once

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

// The services library's levels (1 fatal, 2 error, then warning, info,
// debug and verbose) as logcat's letters.
inline char kx_log_level_letter(int level) {
  static const char letters[] = "?FEWIDV";
  return level >= 1 && level <= 6 ? letters[level] : 'V';
}

// Writes the head of a line, up to and with the space before the message,
// into text (size bytes); returns what snprintf returns.
inline int kx_log_line_head(char* text, std::size_t size, int level, const char* tag, const char* function, int line) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  return std::snprintf(text, size, "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d %c %s: %s:%d ", local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000, int(getpid()),
                       int(syscall(SYS_gettid)), kx_log_level_letter(level), tag ? tag : "", function ? function : "",
                       line);
}
