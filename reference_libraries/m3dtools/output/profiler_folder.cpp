// The run's folder. A folder the user names (the output_dir control) is
// used as named. Otherwise the reports go to a folder made new for the run,
// <process>-<pid>, in the folder the output_parent control names (so that
// every process started with that setting, a launcher's say, has its own),
// or else in a folder of the user's own, never the program's current folder
// (a test runner's may be /usr/bin, an Android application's is /):
//   $XDG_STATE_HOME/vireon-profiler/<process>-<pid>
//   else $HOME/.local/state/vireon-profiler/<process>-<pid>, in a home that exists
//   else (the environment ignored, as in set-id programs, or neither set,
//   the home missing, or that folder cannot be made) <tmp>/vireon-profiler-<uid>/<process>-<pid>
// where <tmp> is $TMPDIR or /tmp (/data/local/tmp on Android) and the
// per-user folder has mode 0700 and must be a real folder of this user's
// alone. The run's folder is always made new, never through a link: a name
// that exists gets a suffix (-2, -3, ...), and the log says so.
// A named folder reached through links (a launcher's short link to a long
// path, say) is known by its real path from then on: the log names the
// folder itself, and later writings find it after the link is gone. With
// the run_token control, the folder gets run_token.txt as soon as it is
// chosen, before any report, so that a process that dies early still leaves
// its folder marked as its run's.
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profiler_write.h"
#include "profiler_log.h"
#include "profiler_folder.h"
#include "profiler_report_file.h"
#include "profiler_settings.h"

namespace m3dtools {

namespace {

constexpr const char* kOurs = "vireon-profiler";
constexpr int kSuffixes = 100;

// The folder chosen for this run. Read and written only under the reports'
// lock (folder_mutex below), and by start_output() before a run starts.
struct RunFolder {
  bool chosen = false;  // a choice was made (it may have failed)
  bool named = false;   // the user named it: links in its path are the user's
  dev_t device = 0;
  ino_t inode = 0;
  char path[kOutputPathMax] = "";
} run_folder;

// "<folder>/<name>" into `out`; false when it does not fit.
bool join(char (&out)[kOutputPathMax], const char* folder, const char* name) {
  int n = std::snprintf(out, sizeof out, "%s/%s", folder, name);
  return n > 0 && std::size_t(n) < sizeof out;
}

int open_folder(int at, const char* path, bool follow) {
  return above_standard_descriptors(openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

// Opens the folder at the absolute `path`, making each missing folder past
// its first `kept` bytes (mode `mode`), one step at a time from its parent's
// descriptor, as the run's folder is made: a folder made here is opened
// without following a link, so a link put at its name since is refused,
// while one that was there already is the path's own (the user's, links
// and all). The folders within those bytes must exist: a home that does
// not (a service account's /nonexistent, say) is never made by the
// profiler. -1 with errno where a step fails.
int make_folders(const char* path, std::size_t kept, mode_t mode) {
  // The longest part of the path that exists is opened whole, as the
  // user's (links and all); only what is missing is made, step by step
  // from there. (Walking every step from "/" would also make names in the
  // root an emulator shows a program, not the folder the path names.)
  const std::size_t length = std::strlen(path);
  if (length >= kOutputPathMax) return errno = ENAMETOOLONG, -1;
  char prefix[kOutputPathMax];
  std::memcpy(prefix, path, length + 1);
  std::size_t cut = length;
  int at = -1;
  for (;;) {
    while (cut > 1 && prefix[cut - 1] == '/') --cut;
    if (cut == 0 || (cut == 1 && path[0] == '/')) {
      at = open_folder(AT_FDCWD, path[0] == '/' ? "/" : ".", true);
      cut = 0;
      break;
    }
    prefix[cut] = '\0';
    at = open_folder(AT_FDCWD, prefix, true);
    if (at >= 0) break;
    while (cut > 0 && path[cut - 1] != '/') --cut;
  }
  for (const char* name = path + cut; at >= 0 && *name;) {
    while (*name == '/') ++name;
    const char* end = name;
    while (*end && *end != '/') ++end;
    if (end == name) break;
    char step[NAME_MAX + 1];
    if (std::size_t(end - name) > NAME_MAX) {
      close(at);
      return errno = ENAMETOOLONG, -1;
    }
    std::memcpy(step, name, std::size_t(end - name));
    step[end - name] = '\0';
    bool made = false;
    if (std::size_t(end - path) > kept) {
      made = mkdirat(at, step, mode) == 0;
      if (!made && errno != EEXIST) {
        int error = errno;
        close(at);
        return errno = error, -1;
      }
    }
    int next = open_folder(at, step, !made);
    int error = errno;
    close(at);
    errno = error;
    at = next;
    name = end;
  }
  return at;
}

// `name` in `parent` as a folder of this user's alone: made with mode 0700
// if missing; one that exists must be a folder (not a link) owned by this
// user that no one else may enter. -1 where it cannot be made (errno),
// kNotPrivate where something else is at the name.
constexpr int kNotPrivate = -2;
int open_private(int parent, const char* name) {
  if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  int fd = open_folder(parent, name, false);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    if (fd >= 0) close(fd);
    return kNotPrivate;
  }
  return fd;
}

const char* temporary_folder() {
#ifdef __ANDROID__
  return "/data/local/tmp";
#else
  const char* tmp = secure_getenv("TMPDIR");
  return tmp && tmp[0] == '/' ? tmp : "/tmp";
#endif
}

// The folder the run folders go in, opened; its name in `path`.
int open_base(char (&path)[kOutputPathMax]) {
  const char* state = secure_getenv("XDG_STATE_HOME");
  const char* home = secure_getenv("HOME");
  int n = -1;
  std::size_t kept = 0;  // the part of the path that must exist already: the home
  if (state && state[0] == '/') {
    n = std::snprintf(path, sizeof path, "%s/%s", state, kOurs);
  } else if (home && home[0] == '/') {
    n = std::snprintf(path, sizeof path, "%s/.local/state/%s", home, kOurs);
    kept = std::strlen(home);
  }
  if (n > 0 && std::size_t(n) < sizeof path) {
    int fd = make_folders(path, kept, 0700);
    if (fd >= 0) return fd;
    M3D_LOG(kLogError, "cannot make the report folder %s: %s; using the temporary folder", path, std::strerror(errno));
  }
  const char* tmp = temporary_folder();
  int parent = open_folder(AT_FDCWD, tmp, true);
  if (parent < 0) {
    M3D_LOG(kLogError, "cannot open the temporary folder %s: %s; no reports", tmp, std::strerror(errno));
    return -1;
  }
  int fd = kNotPrivate;
  for (int i = 1; i <= kSuffixes && fd == kNotPrivate; ++i) {
    char name[64];
    if (i == 1) std::snprintf(name, sizeof name, "%s-%u", kOurs, unsigned(geteuid()));
    else std::snprintf(name, sizeof name, "%s-%u-%d", kOurs, unsigned(geteuid()), i);
    fd = open_private(parent, name);
    int error = errno;
    if (!join(path, tmp, name)) {
      M3D_LOG(kLogError, "the temporary folder %s is too long; no reports", tmp);
      if (fd >= 0) close(fd);
      fd = -1;
    } else if (fd == kNotPrivate) {
      M3D_LOG(kLogError, "%s is not a folder of this user's alone: not used", path);
    } else if (fd < 0) {
      M3D_LOG(kLogError, "cannot make %s: %s; no reports", path, std::strerror(error));
    }
  }
  if (fd < 0) fd = -1;
  close(parent);
  return fd;
}

// "<process>-<pid>" in `base`, made new, with a suffix where the name exists.
int make_run_folder(int base, const char* base_path) {
  const char* process = program_invocation_short_name;
  if (!process[0] || process[0] == '.') process = "process";
  char first[256];
  std::snprintf(first, sizeof first, "%.200s-%d", process, int(getpid()));
  for (int i = 1; i <= kSuffixes; ++i) {
    char name[272];
    if (i == 1) std::snprintf(name, sizeof name, "%s", first);
    else std::snprintf(name, sizeof name, "%s-%d", first, i);
    if (mkdirat(base, name, 0755) != 0) {
      if (errno == EEXIST) continue;
      M3D_LOG(kLogError, "cannot make a report folder in %s: %s", base_path, std::strerror(errno));
      return -1;
    }
    if (!join(run_folder.path, base_path, name)) {
      M3D_LOG(kLogError, "the report folder %s/%s is too long; no reports", base_path, name);
      return -1;
    }
    if (i > 1)
      M3D_LOG(kLogInfo, "%s/%s exists (neither reused nor followed): this run's reports go to %s", base_path, first,
              run_folder.path);
    return open_folder(base, name, false);
  }
  M3D_LOG(kLogError, "%s/%s and %d more names exist: no reports", base_path, first, kSuffixes - 1);
  return -1;
}

// Replaces `path`, the name that opened folder `fd`, by the folder's real
// path, where the system gives it and it names the same folder.
void take_real_path(int fd, char (&path)[kOutputPathMax]) {
  // The path's links resolved as this process sees the file system (an
  // emulator's root included, where /proc would give the host's view),
  // taken only where it names the folder just opened.
  char real[PATH_MAX];
  if (!realpath(path, real) || real[0] != '/' || std::strlen(real) >= sizeof path) return;
  struct stat named, found;
  if (fstat(fd, &named) != 0 || stat(real, &found) != 0 || named.st_dev != found.st_dev || named.st_ino != found.st_ino)
    return;
  std::memcpy(path, real, std::strlen(real) + 1);
}

// Marks the run's folder, `fd`, with the run token, written whole as a
// report is.
void write_run_token(int fd) {
  if (!g_settings.run_token[0]) return;
  OutputFile file(fd, run_folder.path, "run_token.txt");
  if (file.is_open()) {
    file.write(g_settings.run_token);
    file.write("\n");
  }
  file.commit();
}

// A folder the user named (output_dir, output_parent), its full name in
// `path`: made if missing, relative names taken from the current folder at
// the first writing.
int open_named(const char* named, char (&path)[kOutputPathMax]) {
  char cwd[kOutputPathMax] = "";
  if (named[0] != '/' && !getcwd(cwd, sizeof cwd)) {
    M3D_LOG(kLogError, "cannot find the current folder for %s: %s; no reports", named, std::strerror(errno));
    return -1;
  }
  if (!(cwd[0] ? join(path, cwd, named) : std::snprintf(path, sizeof path, "%s", named) < int(sizeof path))) {
    M3D_LOG(kLogError, "the report folder %s/%s is too long; no reports", cwd, named);
    return -1;
  }
  int fd = make_folders(path, 0, 0755);
  if (fd < 0) M3D_LOG(kLogError, "cannot make the output folder %s: %s", path, std::strerror(errno));
  else take_real_path(fd, path);
  return fd;
}

int choose() {
  run_folder.named = g_settings.output_dir[0] != '\0';
  if (run_folder.named) return open_named(g_settings.output_dir, run_folder.path);
  char base_path[kOutputPathMax];
  int base = g_settings.output_parent[0] ? open_named(g_settings.output_parent, base_path) : open_base(base_path);
  if (base < 0) return -1;
  int fd = make_run_folder(base, base_path);
  close(base);
  return fd;
}

}  // namespace

void start_output() { run_folder.chosen = false; }

namespace {

// The folder's choice and its reopenings, one at a time (the writings of
// the reports, the trace's start, the call log's opening). A leaf lock,
// held over file system calls alone.
pthread_mutex_t folder_mutex = PTHREAD_MUTEX_INITIALIZER;

int open_run_folder_locked(const char** path) {
  *path = run_folder.path;
  int fd = -1;
  struct stat st;
  if (!run_folder.chosen) {
    run_folder.chosen = true;
    run_folder.path[0] = '\0';
    fd = choose();
    if (fd >= 0 && fstat(fd, &st) == 0) {
      run_folder.device = st.st_dev, run_folder.inode = st.st_ino;
      write_run_token(fd);
      return fd;
    }
    if (fd >= 0) close(fd);
    run_folder.path[0] = '\0';
    return -1;
  }
  if (!run_folder.path[0]) return -1;
  // A later writing: the same folder, or none (it was removed or replaced).
  fd = open_folder(AT_FDCWD, run_folder.path, run_folder.named);
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == run_folder.device && st.st_ino == run_folder.inode) return fd;
  M3D_LOG(kLogError, "the report folder %s was removed or replaced: no reports", run_folder.path);
  if (fd >= 0) close(fd);
  run_folder.path[0] = '\0';
  return -1;
}

}  // namespace

int open_run_folder(const char** path) {
  pthread_mutex_lock(&folder_mutex);
  int fd = open_run_folder_locked(path);
  pthread_mutex_unlock(&folder_mutex);
  return fd;
}

int open_appending(const char* name) {
  pthread_mutex_lock(&folder_mutex);
  const char* folder = "";
  int folder_fd = open_run_folder_locked(&folder);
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
  pthread_mutex_unlock(&folder_mutex);
  return fd;
}

}  // namespace m3dtools
