/*
 * Checks, makes and later clears up the folder that reports go to, and finds a name for it that
 * the profiler's setting can take. A check with refusal() changes nothing on disk;
 * OutputFolder::make() then creates each missing level and records it in made_, which
 * remove_unused() walks backwards. ProfilerPath works from the resolved path and falls back to a
 * symbolic link in a temporary folder, with folder_ telling whether there is a link to clear up.
 * Failures in either make() are printed to stderr and returned as false.
 */
#include "output_folder.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "profiler_settings.h"

namespace kxprof {

namespace {

// The longest name the profiler's TEXT setting takes.
constexpr std::size_t kSettingMax = m3dtools::kTextRefusedLength - 1;

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISREG(mode)) return "a file";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a folder";
}

// "/a/b" gives "/a", and "/a" gives "/". A name with no slash gives "/" too, so climbing with this
// is meant for absolute paths.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Why the existing `folder` cannot take new folders and files, or "".
std::string unusable(const std::string& folder, const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return folder + " is " + kind_of(info.st_mode) + ", not a folder";
  // Adding an entry to a folder takes both write and search permission on it, hence W_OK with
  // X_OK.
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "cannot write in " + folder + ": " + std::strerror(errno);
  return "";
}

}  // namespace

std::string absolute_path(const std::string& path) {
  if (path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  // If getcwd fails the result stays relative, as "./path"; free() accepts the null pointer.
  std::string full = std::string(cwd ? cwd : ".") + "/" + path;
  std::free(cwd);
  return full;
}

std::string OutputFolder::refusal(const std::string& path) {
  // The folder, or else the nearest folder above it that exists, where the
  // missing ones are to be made.
  for (std::string at = path;; at = parent_of(at)) {
    // With only /data existing, /data/a/b fails with ENOENT twice, and the answer is then whatever
    // unusable() says of /data.
    struct stat info;
    if (stat(at.c_str(), &info) == 0) return unusable(at, info);
    if (errno == ENOTDIR) return "a part of " + path + " is not a folder";
    if (errno != ENOENT) return path + ": " + std::strerror(errno);
    // parent_of("/") is "/" again, so without this the climb would not end.
    if (at == "/") return path + ": " + std::strerror(ENOENT);
  }
}

bool OutputFolder::make(const std::string& path) {
  // Starting at 1 skips the root slash. "/a/b" gives "/a" and then, with slash at npos, the whole
  // path; for "/a//b" the part "/a/" is passed over.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && part.back() != '/') {
      if (mkdir(part.c_str(), 0755) == 0) {
        // Only folders this call created are recorded, so ones that were already there are not
        // removed later.
        made_.push_back(part);
      } else if (errno != EEXIST) {
        std::fprintf(stderr, "kxprof: cannot make the output folder %s: %s\n", part.c_str(), std::strerror(errno));
        return false;
      }
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST above is also what a plain file at the last name gives, so the finished path is checked
  // to be a folder.
  char* resolved = realpath(path.c_str(), nullptr);
  struct stat info;
  if (!resolved || stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "kxprof: the output folder %s cannot be used: %s\n", path.c_str(),
                 resolved ? "it is not a folder" : std::strerror(errno));
    std::free(resolved);
    return false;
  }
  real_ = resolved;
  std::free(resolved);
  return true;
}

void OutputFolder::remove_unused() const {
  // Children were recorded after their parents, so going backwards empties a parent first. rmdir
  // refuses a folder that holds anything, which keeps those with reports.
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) rmdir(made->c_str());
}

bool ProfilerPath::make(const std::string& real) {
  if (real.size() <= kSettingMax && real.find(',') == std::string::npos) {
    path_ = real;
    return true;
  }
  const char* tmpdir = getenv("TMPDIR");
  std::string tried;
  for (const std::string& base : {std::string(tmpdir && tmpdir[0] == '/' ? tmpdir : ""), std::string("/tmp")}) {
    if (base.empty()) continue;
    std::string folder = base + "/kxprof-XXXXXX";
    const std::string link = folder + "/o";
    // mkdtemp replaces the six X in place, so the length is already final and can be checked
    // before anything is made.
    if (link.size() > kSettingMax || link.find(',') != std::string::npos) {
      tried += (tried.empty() ? "" : "; ") + base + ": too long or holds a comma";
      continue;
    }
    if (!mkdtemp(folder.data())) {  // mode 0700: no one else may replace the link
      tried += (tried.empty() ? "" : "; ") + base + ": " + std::strerror(errno);
      continue;
    }
    if (symlink(real.c_str(), (folder + "/o").c_str()) != 0) {
      tried += (tried.empty() ? "" : "; ") + folder + "/o: " + std::strerror(errno);
      rmdir(folder.c_str());
      continue;
    }
    // Set only once the link exists: is_link() and remove() both go by folder_ being non-empty.
    folder_ = folder;
    path_ = folder + "/o";
    return true;
  }
  std::fprintf(stderr,
               "kxprof: the output folder %s does not fit the profiler's setting (at most %zu bytes, no "
               "comma), and no link to it could be made in a temporary folder (%s)\n",
               real.c_str(), kSettingMax, tried.c_str());
  return false;
}

void ProfilerPath::remove() {
  // Without a link path_ is the real output folder, which must be left alone. Clearing folder_
  // below also makes a second call, such as the destructor's, do nothing.
  if (folder_.empty()) return;
  unlink(path_.c_str());
  rmdir(folder_.c_str());
  folder_.clear();
}

}  // namespace kxprof
