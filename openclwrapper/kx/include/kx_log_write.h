// The write of one log line, shared by the services library's log and, where
// that library is not loaded, the profiler's own. The line goes to a
// descriptor of the program's (standard error) or one the program may close
// and reuse (the log file), so:
// - it never goes into a file the program opened in place of the one the
//   log first wrote to (a daemon closes every descriptor, then opens files
//   of its own, one of which takes the number): the descriptor is checked
//   to name the same file before each write;
// - it never raises SIGPIPE in the program (standard error a pipe whose
//   reader is gone): a socket gets send() with MSG_NOSIGNAL; for a pipe the
//   writing thread blocks SIGPIPE around the write and takes back the
//   signal the write raised, never one that was pending before. A SIGPIPE
//   pending before is one the program blocks: standard signals do not queue,
//   so the write's merges with it.
// - it never raises SIGXFSZ (a regular file that the line would take past
//   the process's file size limit): such a line is not written.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// The file a descriptor named when the log first wrote to it (none where
// the descriptor was closed then).
struct KxLogTarget {
  bool open = false;
  dev_t device = 0;
  ino_t inode = 0;
};

inline KxLogTarget kx_log_target_of(int fd) {
  KxLogTarget target;
  struct stat st;
  if (fstat(fd, &st) == 0) target.open = true, target.device = st.st_dev, target.inode = st.st_ino;
  return target;
}

// Writes the line (`size` bytes) to `fd` in one write where `fd` still names
// `target`; true when it was written whole. errno is left as it was.
// True when `size` bytes written to the regular file `fd` (status `st`)
// stay within the process's file size limit, which the kernel enforces
// with SIGXFSZ.
inline bool kx_log_fits(int fd, const struct stat& st, std::size_t size) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const int flags = fcntl(fd, F_GETFL);
  const off_t at = flags >= 0 && (flags & O_APPEND) ? st.st_size : lseek(fd, 0, SEEK_CUR);
  return at >= 0 && (unsigned long long)at + size <= (unsigned long long)limit.rlim_cur;
}

inline bool kx_log_write(int fd, const KxLogTarget& target, const char* text, std::size_t size) {
  const int saved_errno = errno;
  struct stat st;
  ssize_t n = -1;
  if (target.open && fstat(fd, &st) == 0 && st.st_dev == target.device && st.st_ino == target.inode) {
    if (S_ISSOCK(st.st_mode)) {
      do n = send(fd, text, size, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
    } else if (S_ISFIFO(st.st_mode)) {
      sigset_t pipe_signal, old, pending;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
      const bool pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
      do n = write(fd, text, size);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EPIPE && !pending_before) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    } else if (!S_ISREG(st.st_mode) || kx_log_fits(fd, st, size)) {
      do n = write(fd, text, size);
      while (n < 0 && errno == EINTR);
    }
  }
  errno = saved_errno;
  return n == ssize_t(size);
}
