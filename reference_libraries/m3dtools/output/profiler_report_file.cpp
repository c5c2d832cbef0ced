// Report files written whole.
#include "profiler_report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "profiler_log.h"
#include "profiler_write.h"

namespace m3dtools {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

std::atomic<unsigned> temporary_serial{0};

}  // namespace

OutputFile::OutputFile(int folder_fd, const char* folder, const char* name) : folder_fd_(folder_fd) {
  std::snprintf(name_, sizeof name_, "%s", name);
  std::snprintf(path_, sizeof path_, "%s/%s", folder, name);
  temporary_[0] = '\0';
  // Whatever is at the final name that is not a regular file stays as it
  // is: the rename below would replace a link or a FIFO, and the user may
  // have put it there to read the report through it.
  struct stat st;
  if (fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    M3D_LOG(kLogError, "%s is %s: left as it is, the report not written", path_, kind_of(st.st_mode));
    error_ = EEXIST, what_ = "refused";
    return;
  }
  // O_CREAT | O_EXCL makes a new file or fails: it never opens what another
  // process put at the name, whether a link, a FIFO or a file.
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    std::snprintf(temporary_, sizeof temporary_, ".%s.%d.%u", name, int(getpid()),
                  temporary_serial.fetch_add(1, std::memory_order_relaxed));
    int fd = openat(folder_fd, temporary_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    // A file made but left without a descriptor is removed at once.
    if (fd >= 0 && (fd_ = above_standard_descriptors(fd)) < 0) {
      int error = errno;
      unlinkat(folder_fd, temporary_, 0);
      errno = error;
    }
    break;
  }
  if (fd_ < 0) {
    temporary_[0] = '\0';
    fail(errno, "create");
    return;
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (temporary_[0]) unlinkat(folder_fd_, temporary_, 0);
}

void OutputFile::fail(int error, const char* what) {
  if (error_) return;
  error_ = error ? error : EIO, what_ = what;
}

void OutputFile::write_out(const char* data, std::size_t size) {
  if (error_ || fd_ < 0) return;
  // Past the file size limit the kernel would send SIGXFSZ, whose default
  // ends the program: the write that would cross it, as the limit is now,
  // is not made.
  const std::uint64_t limit = file_size_limit();
  if (written_ > limit || size > limit - written_) return fail(EFBIG, "write");
  while (size) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC, "write");
    data += n, size -= std::size_t(n), written_ += std::uint64_t(n);
  }
}

void OutputFile::flush() {
  write_out(buffer_, used_);
  used_ = 0;
}

void OutputFile::write(const char* data, std::size_t size) {
  if (used_ + size > sizeof buffer_) flush();
  if (size >= sizeof buffer_) return write_out(data, size);
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void OutputFile::write(const char* text) { write(text, std::strlen(text)); }

bool OutputFile::commit() {
  if (fd_ >= 0) {
    flush();
    // A file system that reports a failed write late (NFS, a full disk
    // found at write-back) does so at close.
    if (close(fd_) != 0) fail(errno, "close");
    fd_ = -1;
  }
  if (!error_ && renameat(folder_fd_, temporary_, folder_fd_, name_) != 0) fail(errno, "rename");
  if (!error_) {
    temporary_[0] = '\0';
    return true;
  }
  if (std::strcmp(what_, "refused") != 0)
    M3D_LOG(kLogError, "cannot write %s (%s): %s; the file is left as it was", path_, what_, std::strerror(error_));
  return false;
}

}  // namespace m3dtools
