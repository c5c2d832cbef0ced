/*
 * Opens the path first and inspects the open descriptor afterwards, so the kind and size that are
 * checked belong to the same file that is then read, even if the name is replaced meanwhile. The
 * result starts as kRead, and each failed check turns it into kRefused with a reason. A missing
 * name returns kMissing with `why` untouched.
 */
#include "report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kxprof {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

FileRead read_regular_file(const std::string& path, std::size_t limit, std::string* text, std::string* why) {
  text->clear();
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileRead::kMissing;
    *why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return FileRead::kRefused;
  }
  struct stat info;
  FileRead result = FileRead::kRead;
  if (fstat(fd, &info) != 0) {
    *why = std::strerror(errno), result = FileRead::kRefused;
  } else if (!S_ISREG(info.st_mode)) {
    *why = kind_of(info.st_mode), result = FileRead::kRefused;
  } else if (std::size_t(info.st_size) > limit) {
    *why = std::to_string(info.st_size) + " bytes, larger than the " + std::to_string(limit) + " read",
    result = FileRead::kRefused;
  } else {
    // Sized once from the fstat, then trimmed to what arrived: a file of 100 bytes cut to 60
    // before the read gives 60 bytes and still kRead. After a read error `text` keeps the part
    // already read, so callers must look at the result first.
    text->resize(std::size_t(info.st_size));
    std::size_t got = 0;
    // A file that grows meanwhile is read up to its size at the fstat.
    while (got < text->size()) {
      ssize_t n = read(fd, text->data() + got, text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::strerror(errno), result = FileRead::kRefused;
        break;
      }
      if (n == 0) break;
      got += std::size_t(n);
    }
    text->resize(got);
  }
  close(fd);
  return result;
}

}  // namespace kxprof
