#include "profiler_log_file.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// log.txt made new in the run's folder: never through a link, never over
// a file that is there (the folder is made new for the run, so one there
// is not the profiler's), never a FIFO waited for; -1 (errno) otherwise.
int make_log_file(const char** folder) {
  int folder_fd = open_run_folder(folder);
  if (folder_fd < 0) return errno = ENOENT, -1;
  int fd = above_standard_descriptors(openat(
      folder_fd, "log.txt", O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  int error = errno;
  close(folder_fd);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) close(fd), fd = -1, error = EINVAL;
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
  int fd = make_log_file(&folder);
  if (fd < 0) {
    if (folder[0]) M3D_LOG(kLogError, "cannot make %s/log.txt: %s; the log stays where it was", folder,
                           std::strerror(errno));
    if (set) set(-1);  // the held lines, where they would have gone
    return;
  }
  if (!set) {
    use_own_log_file(fd);
    return;
  }
  if (set(fd) != 0) close(fd);  // the services library has one from elsewhere
}

}  // namespace m3dtools
