#include "linux_platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kx_platform {

int open_output_file(const char* path, bool create, bool follow_symlink) {
  const int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_symlink ? 0 : O_NOFOLLOW);
  int fd = open(path, kFlags);
  // O_EXCL with O_CREAT refuses a symlink in the last component, so a
  // dangling one cannot make this create its target.
  if (fd < 0 && errno == ENOENT && create) {
    fd = open(path, kFlags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) fd = open(path, kFlags);  // made meanwhile by another
  }
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  // Regular files ignore O_NONBLOCK; clear it all the same for the writes.
  fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

}  // namespace kx_platform
