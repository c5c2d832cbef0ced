// Where the reports go and how each one reaches the disk. The profiler runs
// inside someone else's program: it writes only into a folder it chose for
// this run, never opens a name that could block (a FIFO) or lead elsewhere
// (a symbolic link), and never leaves a half-written report under a final
// name. Every writer of a report file goes through OutputFile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "profiler_write.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

inline constexpr std::size_t kOutputPathMax = 4096;

// The start of a run: the next write chooses the folder anew (a second run
// in the same process gets a folder of its own, unless the user named one).
void start_output();

// The run's folder, opened (O_PATH) for one writing of the reports: chosen
// and made on the first call of a run (profiler_folder.cpp), reopened and
// checked to be the same folder on later ones. -1 when there is none (the
// reason is logged); `*path` is its full name.
int open_run_folder(const char** path);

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

// A file of the run's folder that the profiler writes as it goes (the
// call log), made or emptied, opened for appending (and reading): never
// through a link, a regular file only. -1 when it cannot be (logged).
int open_appending(const char* name);

// What one writing of the reports did.
struct ReportsWritten {
  int written = 0;          // report files renamed into place
  int failed = 0;           // report files refused or not written
  bool busy = false;        // another writer was at work (only without waiting)
  const char* folder = "";  // the run's folder in full ("" when none), until the next call
};

// Writes every report the controls ask for, whole, from what the threads
// have recorded so far (events not yet read are left out), into the run's
// folder, which the first call chooses and makes. Callable any number of
// times in a run: each call replaces the files of the one before. Calls are
// serialised: with `wait` false a call made while another is writing
// returns at once with `busy` set. `final_reports` also sends the tables to
// the log and ends with a line naming the folder and each file written and
// not written; otherwise only failures are logged.
ReportsWritten write_reports(std::uint64_t end_ticks, bool final_reports, bool wait = true);

}  // namespace m3dtools
#pragma GCC visibility pop
