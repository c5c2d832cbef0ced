/*
 * Examines names with lstat, so a symbolic link counts neither as a report nor as a subfolder,
 * whatever it points to.
 */
#include "report_folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace kxprof {

namespace {

// The files whose presence makes a folder a process's report folder.
const char* const kReportFiles[] = {"host_timing.txt", "device_timing.txt", "leaks.txt", "trace.pftrace",
                                    "timeline.json",   "report.html",       "calls.txt", "summary.json"};

bool is_file(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool holds_reports(const std::string& folder) {
  for (const char* name : kReportFiles)
    if (is_file(folder + "/" + name)) return true;
  return false;
}

// A folder that cannot be opened gives an empty list, the same as one without subfolders. readdir
// promises no order, hence the sort at the end.
std::vector<std::string> subfolders(const std::string& folder) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat info;
      // The type comes from lstat because some file systems leave the entry's own d_type unknown.
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) found.push_back(path);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace kxprof
