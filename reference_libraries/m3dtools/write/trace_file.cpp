#include "trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "profiler_write.h"

namespace m3dtools {

int TraceFile::create(int folder_fd, const char* name) {
  close();
  // O_CREAT | O_EXCL makes a new file or fails: whatever another process
  // put at the name (a link, a FIFO that would block the open, a file) is
  // never opened.
  int fd = openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  fd = above_standard_descriptors(fd);
  if (fd < 0) {
    int error = errno;
    unlinkat(folder_fd, name, 0);
    return error;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    unlinkat(folder_fd, name, 0);
    return error;
  }
  fd_ = fd, size_ = 0, device_ = st.st_dev, inode_ = st.st_ino;
  return 0;
}

bool TraceFile::still_ours() {
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) return true;
  fd_ = -1;
  return false;
}

int TraceFile::append(const char* data, std::size_t size) {
  if (size == 0) return fd_ < 0 ? EBADF : 0;
  if (!still_ours()) return EBADF;
  // Past the limit the kernel would send SIGXFSZ, whose default ends the
  // program: the write that would cross it is not made. The program may
  // lower the limit at any time, so it is read for each write, and may
  // lower it below what is written already.
  const std::uint64_t limit = file_size_limit();
  if (size_ > limit || size > limit - size_) return EFBIG;
  const std::uint64_t start = size_;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : ENOSPC;
      // A part of a chunk would end the file inside a packet.
      if (done) cut(start);
      return error;
    }
    done += std::size_t(n), size_ += std::uint64_t(n);
  }
  return 0;
}

void TraceFile::cut(std::uint64_t size) {
  if (size >= size_ || !still_ours()) return;
  // Shrinking never raises SIGXFSZ; the next write goes at the new end.
  if (ftruncate(fd_, off_t(size)) == 0 && lseek(fd_, off_t(size), SEEK_SET) >= 0) size_ = size;
}

int TraceFile::close() {
  if (!still_ours()) return 0;
  int result = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  return result;
}

bool remove_if_same(int folder_fd, const char* name, dev_t device, ino_t inode) {
  struct stat st;
  if (fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) return false;
  return unlinkat(folder_fd, name, 0) == 0;
}

}  // namespace m3dtools
