// Reads the report files as the profiler writes them: a title line, a
// heading line whose first word names the column (Function, Kernel), then
// one row per name whose next two fields are the count and the total in
// microseconds. A table ends at the first line that is not such a row.
#include "report_tables.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kxprof {

namespace {

// The files a profiled process writes to its folder: the reports, the page
// and the trace in either form (trace.pftrace, or timeline.json with
// timeline_json), which a process ended without warning may have alone.
const char* const kReportFiles[] = {"host_timing.txt", "device_timing.txt", "leaks.txt",
                                    "report.html",     "trace.pftrace",     "timeline.json"};

bool is_file(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool holds_reports(const std::string& folder) {
  for (const char* name : kReportFiles)
    if (is_file(folder + "/" + name)) return true;
  return false;
}

// Adds the rows of the table headed `heading` in `path`.
void read_table(const std::string& path, const std::string& heading, std::map<std::string, Stat>* rows) {
  std::ifstream in(path);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!inside) {
      inside = name == heading;
      continue;
    }
    Stat stat;
    if (!(fields >> stat.count >> stat.total_us)) break;
    Stat& row = (*rows)[name];
    row.count += stat.count;
    row.total_us += stat.total_us;
  }
}

void read_process(const std::string& folder, Reports* reports) {
  read_table(folder + "/host_timing.txt", "Function", &reports->functions);
  read_table(folder + "/device_timing.txt", "Kernel", &reports->kernels);
  ++reports->processes;
}

}  // namespace

std::vector<std::string> process_folders(const std::string& folder) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat info;
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && holds_reports(path)) found.push_back(path);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool read_reports(const std::string& folder, Reports* reports) {
  if (holds_reports(folder)) {
    read_process(folder, reports);
    return true;
  }
  const std::vector<std::string> folders = process_folders(folder);
  for (const std::string& f : folders) read_process(f, reports);
  return !folders.empty();
}

std::vector<std::pair<std::string, Stat>> by_total(const std::map<std::string, Stat>& rows) {
  std::vector<std::pair<std::string, Stat>> sorted(rows.begin(), rows.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.total_us > b.second.total_us; });
  return sorted;
}

}  // namespace kxprof
