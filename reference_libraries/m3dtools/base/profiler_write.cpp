/*
 * Reads the file size limit and moves descriptors off the standard three.
 */
#include "profiler_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace m3dtools {

std::uint64_t file_size_limit() {
  rlimit limit;
  // No limit, or a failed query, gives the largest value.
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~0ull;
  return std::uint64_t(limit.rlim_cur);
}

int above_standard_descriptors(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Saved because close may overwrite errno.
  int error = errno;
  ::close(fd);
  if (moved < 0) errno = error;
  return moved;
}

}  // namespace m3dtools
