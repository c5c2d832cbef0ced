// Report files written whole, and the one entry that writes every report.
#include "profiler_output.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "profiler_call_log.h"
#include "profiler_write.h"
#include "profiler_html.h"
#include "profiler_log.h"
#include "profiler_log_summary.h"
#include "profiler_report.h"
#include "profiler_report_data.h"
#include "profiler_state.h"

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

namespace {

// One writer of the report files at a time (the final release, periodic
// reports, a stop signal's writer). A leaf lock: never held across a call
// into the API or the driver, only across the writing of the profiler's
// own files.
pthread_mutex_t reports_mutex = PTHREAD_MUTEX_INITIALIZER;

// Every report file, in the order written, with the control that asks for it.
struct ReportFile {
  const char* name;
  bool Settings::*enabled;
  void (*write)(OutputFile&, const ReportContext&);
};
const ReportFile kReportFiles[] = {
    {"host_timing.txt", &Settings::host_timing, write_host_report},
    {"device_timing.txt", &Settings::device_timing, write_device_report},
    {"leaks.txt", &Settings::leaks, write_leak_report},
    {"report.html", &Settings::html_report, write_html_report},
};

}  // namespace

int open_appending(const char* name) {
  pthread_mutex_lock(&reports_mutex);
  const char* folder = "";
  int folder_fd = open_run_folder(&folder);
  int fd = -1;
  if (folder_fd >= 0) {
    // Never through a link; a FIFO or a device under the name is not
    // waited for, and refused. Readable too, for cutting a write cut short
    // back to a whole line.
    fd = above_standard_descriptors(
        openat(folder_fd, name, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) close(fd), fd = -1, errno = EINVAL;
    if (fd < 0) M3D_LOG(kLogError, "cannot write %s/%s: %s", folder, name, std::strerror(errno));
    close(folder_fd);
  }
  pthread_mutex_unlock(&reports_mutex);
  return fd;
}

ReportsWritten write_reports(std::uint64_t end_ticks, bool final_reports, bool wait) {
  // The call log first, so that the lines up to now are in their file when
  // the reports are.
  flush_call_logs();
  ReportsWritten result;
  bool any = false;
  for (const ReportFile& report : kReportFiles) any = any || g_settings.*report.enabled;
  if (!any) return result;
  if (wait ? pthread_mutex_lock(&reports_mutex) != 0 : pthread_mutex_trylock(&reports_mutex) != 0) {
    result.busy = true;
    return result;
  }
  const char* folder = "";
  int folder_fd = open_run_folder(&folder);
  const ReportData data = folder_fd >= 0 ? gather_report_data(end_ticks) : ReportData{};
  char written[256] = "", not_written[1024] = "";
  char* w = written;
  char* nw = not_written;
  for (const ReportFile& report : kReportFiles) {
    if (!(g_settings.*report.enabled)) continue;
    bool ok = false;
    if (folder_fd >= 0) {
      OutputFile file(folder_fd, folder, report.name);
      if (file.is_open()) report.write(file, ReportContext{data, final_reports && g_settings.log_tables});
      ok = file.commit();
      if (!ok) {
        append(&nw, not_written + sizeof not_written, nw == not_written ? "" : ", ");
        append(&nw, not_written + sizeof not_written, report.name);
        append(&nw, not_written + sizeof not_written, " (");
        append(&nw, not_written + sizeof not_written, std::strerror(file.error()));
        append(&nw, not_written + sizeof not_written, ")");
      }
    }
    if (ok) {
      append(&w, written + sizeof written, w == written ? "" : ", ");
      append(&w, written + sizeof written, report.name);
    }
    ++(ok ? result.written : result.failed);
  }
  if (folder_fd >= 0) close(folder_fd);
  if (call_log_open()) {
    append(&w, written + sizeof written, w == written ? "" : ", ");
    append(&w, written + sizeof written, "calls.txt");
  }
  // The trace, written as the run went. One that an error stopped (its name
  // taken, a failed write) is named with the error at the end, as a report
  // that failed is: what it kept is whole, but it is not the whole run.
  if (data.trace_error && final_reports && folder_fd >= 0) {
    const bool kept = !data.trace_files.empty();
    const char* name = kept ? data.trace_files.c_str() : g_settings.timeline_json ? "timeline.json" : "trace.pftrace";
    append(&nw, not_written + sizeof not_written, nw == not_written ? "" : ", ");
    append(&nw, not_written + sizeof not_written, name);
    append(&nw, not_written + sizeof not_written, kept ? " (cut short: " : " (");
    append(&nw, not_written + sizeof not_written, std::strerror(data.trace_error));
    append(&nw, not_written + sizeof not_written, ")");
    ++result.failed;
  } else if (!data.trace_files.empty()) {
    append(&w, written + sizeof written, w == written ? "" : ", ");
    append(&w, written + sizeof written, data.trace_files.c_str());
  }
  result.folder = folder;
  // The log gets a short summary at the end; the tables stay in the files.
  if (folder_fd >= 0 && final_reports) log_summary(data);
  if (folder_fd < 0) {
    if (final_reports) M3D_LOG(kLogError, "no reports written: no folder to write them to");
  } else if (!result.failed) {
    if (final_reports) M3D_LOG(kLogInfo, "reports written to %s: %s", folder, written);
  } else {
    M3D_LOG(kLogError, "reports in %s: written: %s; not written: %s", folder, written[0] ? written : "none",
            not_written);
  }
  pthread_mutex_unlock(&reports_mutex);
  return result;
}

}  // namespace m3dtools
