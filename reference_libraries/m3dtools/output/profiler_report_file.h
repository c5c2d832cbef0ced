// How each report reaches the disk: whole, never half-written under its
// final name. Every writer of a report file goes through OutputFile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "profiler_write.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// One report file, written whole. Its bytes go to a new file beside the
// final name (".<name>.<pid>.<n>", made with O_EXCL and O_NOFOLLOW, mode
// 0644 under the umask), which commit() renames over the final name: a
// reader sees the previous report or this one, never a part of either.
// Each write is checked, and none is made past the process's file size
// limit (which would raise SIGXFSZ in the program); the first failure is
// kept, and commit() logs it and leaves the final name as it was.
class OutputFile {
 public:
  OutputFile(int folder_fd, const char* folder, const char* name);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // a file not committed is removed

  bool is_open() const { return fd_ >= 0; }
  void write(const char* data, std::size_t size);
  void write(const char* text);
  // Flushes, closes and renames; false when anything failed (logged).
  bool commit();
  // The first error (an errno value), 0 while none.
  int error() const { return error_; }

 private:
  void flush();
  void write_out(const char* data, std::size_t size);
  void fail(int error, const char* what);

  int folder_fd_;
  int fd_ = -1;
  int error_ = 0;
  const char* what_ = "";  // the step that failed, for the log
  std::uint64_t written_ = 0;
  char name_[256];
  char temporary_[256];
  char path_[kOutputPathMax];  // the final name in full, for the log
  std::size_t used_ = 0;
  char buffer_[8192];
};

}  // namespace m3dtools
#pragma GCC visibility pop
