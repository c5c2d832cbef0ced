/*
 * Recognises a run's folders by the token file inside them. make_run_token makes the value,
 * is_runs compares it with what a folder holds, and described lists the files of a folder that
 * matched. run_folder tests one folder and run_folders_in each direct subfolder; both return the
 * same kind of list, empty when nothing matches.
 */
#include "run_folders.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "report_file.h"

namespace kxprof {

namespace {

constexpr const char* kTokenFile = "run_token.txt";

// The files a process writes, in the order the profiler writes them.
const char* const kKnownFiles[] = {"host_timing.txt", "device_timing.txt", "leaks.txt",
                                   "trace.pftrace",   "timeline.json",     "report.html",
                                   "calls.txt",       "summary.json",      "log.txt"};

// A name outside the list gets 9, one past the last index, so unknown files sort after all the
// known ones.
std::size_t rank(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kKnownFiles); ++i)
    if (name == kKnownFiles[i]) return i;
  return std::size(kKnownFiles);
}

// The whole content must be the token and a newline, so a token file still partly written does not
// match. A missing or refused file means the folder is not the run's, without a message.
bool is_runs(const std::string& folder, const std::string& token) {
  std::string text, why;
  return read_regular_file(folder + "/" + kTokenFile, 4096, &text, &why) == FileRead::kRead && text == token + "\n";
}

// What `folder` holds, less the token and the temporary files of a writing
// (".<name>.<pid>.<n>").
RunFolder described(const std::string& folder) {
  RunFolder run{folder, {}};
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // The test for a leading dot also drops "." and "..".
      if (name[0] != '.' && name != kTokenFile) run.files.push_back(name);
    }
    closedir(dir);
  }
  // Equal ranks happen only among unknown names, which then sort alphabetically.
  std::sort(run.files.begin(), run.files.end(),
            [](const std::string& a, const std::string& b) { return rank(a) != rank(b) ? rank(a) < rank(b) : a < b; });
  return run;
}

}  // namespace

std::string make_run_token() {
  unsigned long long bits = 0;
  if (getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits)) {
    // No entropy source: the clock's nanoseconds still part two runs.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    bits = (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
  }
  char token[64];
  // The bits are padded to 16 hex digits. With the longest pid an int can print, the token takes
  // 35 characters, well within the buffer.
  std::snprintf(token, sizeof token, "kxprof-%d-%016llx", int(getpid()), bits);
  return token;
}

std::vector<RunFolder> run_folder(const std::string& folder, const std::string& token) {
  if (!is_runs(folder, token)) return {};
  return {described(folder)};
}

std::vector<RunFolder> run_folders_in(const std::string& parent, const std::string& token) {
  std::vector<RunFolder> found;
  if (DIR* dir = opendir(parent.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = parent + "/" + name;
      struct stat info;
      // The profiler makes each folder new, never a link.
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && is_runs(path, token))
        found.push_back(described(path));
    }
    closedir(dir);
  }
  // All the paths share the parent as prefix, so ordering by path is ordering by name.
  std::sort(found.begin(), found.end(), [](const RunFolder& a, const RunFolder& b) { return a.path < b.path; });
  return found;
}

}  // namespace kxprof
