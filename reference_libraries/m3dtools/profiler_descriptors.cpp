/*
 * Moves a descriptor numbered 0 to 2 up to 3 or above, keeping fcntl's errno across close.
 */
#include "profiler_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace m3dtools {

int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

}  // namespace m3dtools
