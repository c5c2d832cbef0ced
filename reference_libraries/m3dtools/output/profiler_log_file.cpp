#include "profiler_log_file.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "profiler_folder.h"
#include "profiler_log.h"
#include "profiler_write.h"

namespace m3dtools {

namespace {

using SetLogFile = int(int);

// The services library's hand-over, where that library is loaded and has
// one; looked up, never loaded here.
SetLogFile* services_set_file() {
  void* services = dlopen("libdvk.so", RTLD_NOW | RTLD_NOLOAD);
  SetLogFile* set = services ? reinterpret_cast<SetLogFile*>(dlsym(services, "os_alog_set_file")) : nullptr;
  if (services) dlclose(services);
  return set;
}

// `name` made new in the run's folder: never through a link, never over a
// file that is there, never a FIFO waited for; -1 (errno) otherwise.
int make_new(int folder_fd, const char* name) {
  int fd = above_standard_descriptors(
      openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) close(fd), fd = -1, errno = EINVAL;
  return fd;
}

// log.txt in the run's folder, or, where that name is taken (a folder the
// user named, which every process of a run may share), log-<pid>.txt; its
// name in `name`. -1 (errno) when neither can be made.
int make_log_file(const char** folder, char (&name)[32]) {
  int folder_fd = open_run_folder(folder);
  if (folder_fd < 0) return errno = ENOENT, -1;
  std::snprintf(name, sizeof name, "log.txt");
  int fd = make_new(folder_fd, name);
  if (fd < 0 && errno == EEXIST) {
    std::snprintf(name, sizeof name, "log-%d.txt", int(getpid()));
    fd = make_new(folder_fd, name);
  }
  int error = errno;
  close(folder_fd);
  errno = error;
  return fd;
}

bool started = false;  // mclToolsInit's alone, one run at a time

}  // namespace

void start_log_file() {
  if (started) return;
  started = true;
  SetLogFile* set = services_set_file();
  const char* folder = "";
  char name[32];
  int fd = make_log_file(&folder, name);
  if (fd < 0) {
    if (folder[0])
      M3D_LOG(kLogError, "cannot make %s/%s: %s; the log stays where it was", folder, name, std::strerror(errno));
    if (set) set(-1);  // the held lines, where they would have gone
    return;
  }
  if (!set) {
    use_own_log_file(fd);
  } else if (set(fd) != 0) {
    close(fd);  // the services library has one from elsewhere
    return;
  }
  if (std::strcmp(name, "log.txt") != 0)
    M3D_LOG(kLogInfo, "%s/log.txt exists (left alone): this process's log is %s", folder, name);
}

}  // namespace m3dtools
