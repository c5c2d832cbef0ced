// Reads the report files as the profiler writes them: a title line, a
// heading line of column names two blanks or more apart (one name may be
// two words, "Exec total"), whose first column names the table (Function,
// Kernel), then one row per name with a field per column. The count and the
// total are found by their columns' names, not their places, so a column
// added to a table moves nothing. A table ends at the first line with
// another number of fields; a row whose count or total is not a plain
// number is left out, with a line saying so.
#include "report_tables.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sstream>

#include "report_file.h"

namespace kxprof {

namespace {

// The files whose presence makes a folder a process's report folder.
const char* const kReportFiles[] = {"host_timing.txt", "device_timing.txt", "leaks.txt", "trace.pftrace", "timeline.json",
                                    "report.html",     "calls.txt",         "summary.json"};

// Malformed rows named one by one in a file; the rest are counted.
constexpr int kRowsNamed = 3;

struct Table {
  const char* file;
  const char* first;                           // the heading's first column
  std::initializer_list<const char*> count;    // the count column's names, the first found taken
  std::initializer_list<const char*> total;    // the total's (microseconds)
  std::map<std::string, Stat> Reports::*rows;
};
const Table kTables[] = {
    {"host_timing.txt", "Function", {"Calls", "Count"}, {"Total"}, &Reports::functions},
    {"device_timing.txt", "Kernel", {"Count"}, {"Exec total", "Total"}, &Reports::kernels},
};

bool is_file(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The column names of a heading: runs of two blanks or more, or a tab,
// part them.
std::vector<std::string> columns_of(const std::string& line) {
  std::vector<std::string> columns;
  auto parts_at = [&](std::size_t i) {
    return line[i] == '\t' || (line[i] == ' ' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t'));
  };
  for (std::size_t at = line.find_first_not_of(" \t"); at != std::string::npos; at = line.find_first_not_of(" \t", at)) {
    std::size_t end = at;
    while (end < line.size() && !parts_at(end)) ++end;
    columns.push_back(line.substr(at, end - at));
    at = end;
  }
  return columns;
}

int column(const std::vector<std::string>& columns, std::initializer_list<const char*> names) {
  for (const char* name : names)
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i] == name) return int(i);
  return -1;
}

bool parse_count(const std::string& text, unsigned long long* count) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *count = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// Decimal digits with an optional fraction: no sign, exponent or "nan".
bool parse_total(const std::string& text, double* total) {
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "1" : text.substr(dot + 1);
  for (const std::string& part : {whole, fraction})
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
  *total = std::strtod(text.c_str(), nullptr);
  return std::isfinite(*total);
}

// Adds the rows of `table` in `folder`.
void read_table(const std::string& folder, const Table& table, Reports* reports) {
  const std::string path = folder + "/" + table.file;
  std::string text, why;
  switch (read_regular_file(path, kReportFileMax, &text, &why)) {
    case FileRead::kMissing:
      return;
    case FileRead::kRefused:
      std::fprintf(stderr, "kxprof: %s is %s: not read\n", path.c_str(), why.c_str());
      return;
    case FileRead::kRead:
      break;
  }
  std::size_t width = 0;  // the table's columns, 0 outside one
  int count_at = -1, total_at = -1;
  int malformed = 0, line_number = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    const std::vector<std::string> fields = fields_of(line);
    if (width && fields.size() == width) {
      Stat stat;
      if (parse_count(fields[std::size_t(count_at)], &stat.count) &&
          parse_total(fields[std::size_t(total_at)], &stat.total_us)) {
        Stat& row = ((*reports).*table.rows)[fields[0]];
        row.count += stat.count;
        row.total_us += stat.total_us;
      } else if (++malformed <= kRowsNamed) {
        std::fprintf(stderr, "kxprof: %s:%d: a row whose %s or %s is not a number, left out: %.80s\n",
                     path.c_str(), line_number, *table.count.begin(), *table.total.begin(), line.c_str());
      }
      continue;
    }
    width = 0;
    const std::vector<std::string> columns = columns_of(line);
    if (columns.empty() || columns[0] != table.first) continue;
    count_at = column(columns, table.count), total_at = column(columns, table.total);
    if (count_at < 0 || total_at < 0) {
      std::fprintf(stderr, "kxprof: %s:%d: the table headed %s has no %s or %s column: not read\n", path.c_str(),
                   line_number, table.first, *table.count.begin(), *table.total.begin());
      continue;
    }
    width = columns.size();
  }
  if (malformed > kRowsNamed)
    std::fprintf(stderr, "kxprof: %s: %d more malformed rows left out\n", path.c_str(), malformed - kRowsNamed);
}

}  // namespace

bool holds_reports(const std::string& folder) {
  for (const char* name : kReportFiles)
    if (is_file(folder + "/" + name)) return true;
  return false;
}

void read_process(const std::string& folder, Reports* reports) {
  for (const Table& table : kTables) read_table(folder, table, reports);
  ++reports->processes;
}

std::vector<std::string> subfolders(const std::string& folder) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat info;
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) found.push_back(path);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> process_folders(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& f : subfolders(folder))
    if (holds_reports(f)) found.push_back(f);
  return found;
}

std::vector<std::pair<std::string, Stat>> by_total(const std::map<std::string, Stat>& rows) {
  std::vector<std::pair<std::string, Stat>> sorted(rows.begin(), rows.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.total_us > b.second.total_us; });
  return sorted;
}

}  // namespace kxprof
