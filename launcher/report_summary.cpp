#include "report_summary.h"

#include "report_tables.h"

namespace kxprof {

namespace {

constexpr int kTop = 5;

void print_top(std::FILE* out, const char* title, const char* heading, const std::map<std::string, Stat>& rows) {
  if (rows.empty()) return;
  std::fprintf(out, "%s (microseconds)\n", title);
  std::fprintf(out, "  %-40s %10s %14s %12s\n", heading, "Count", "Total", "Mean");
  int shown = 0;
  for (const auto& [name, stat] : by_total(rows)) {
    if (shown++ == kTop) break;
    std::fprintf(out, "  %-40s %10llu %14.3f %12.3f\n", name.c_str(), stat.count, stat.total_us, stat.mean_us());
  }
}

// One table of the comparison: every name of either side, the larger total
// first; "-" where a side has no such row.
void print_comparison(std::FILE* out, const char* title, const char* heading, const std::map<std::string, Stat>& a,
                      const std::map<std::string, Stat>& b) {
  std::map<std::string, Stat> larger = a;
  for (const auto& [name, stat] : b)
    if (stat.total_us > larger[name].total_us) larger[name] = stat;
  std::fprintf(out, "%s (microseconds; ratio: mean after / mean before)\n", title);
  std::fprintf(out, "%-40s %9s %9s %12s %12s %14s %14s %8s\n", heading, "Count A", "Count B", "Mean A", "Mean B",
               "Total A", "Total B", "Ratio");
  for (const auto& [name, unused] : by_total(larger)) {
    auto ia = a.find(name), ib = b.find(name);
    char fields[4][3][32];
    const Stat* sides[2] = {ia != a.end() ? &ia->second : nullptr, ib != b.end() ? &ib->second : nullptr};
    for (int s = 0; s < 2; ++s) {
      if (!sides[s]) {
        for (int f = 0; f < 3; ++f) std::snprintf(fields[s][f], sizeof fields[s][f], "-");
        continue;
      }
      std::snprintf(fields[s][0], sizeof fields[s][0], "%llu", sides[s]->count);
      std::snprintf(fields[s][1], sizeof fields[s][1], "%.3f", sides[s]->mean_us());
      std::snprintf(fields[s][2], sizeof fields[s][2], "%.3f", sides[s]->total_us);
    }
    char ratio[32] = "-";
    if (sides[0] && sides[1] && sides[0]->mean_us() > 0)
      std::snprintf(ratio, sizeof ratio, "%.3f", sides[1]->mean_us() / sides[0]->mean_us());
    std::fprintf(out, "%-40s %9s %9s %12s %12s %14s %14s %8s\n", name.c_str(), fields[0][0], fields[1][0],
                 fields[0][1], fields[1][1], fields[0][2], fields[1][2], ratio);
  }
}

}  // namespace

void print_summary(std::FILE* out, const std::vector<RunFolder>& folders, bool one_folder) {
  Reports reports;
  for (const RunFolder& folder : folders) read_process(folder.path, &reports);
  if (one_folder)
    std::fprintf(out, "kxprof: the run's processes wrote to one folder, each replacing what another wrote:\n");
  else
    std::fprintf(out, "kxprof: %zu profiled process%s, reports in:\n", folders.size(), folders.size() == 1 ? "" : "es");
  for (const RunFolder& folder : folders) {
    std::string files;
    for (const std::string& name : folder.files) files += (files.empty() ? "" : ", ") + name;
    std::fprintf(out, "  %s: %s\n", folder.path.c_str(), files.empty() ? "nothing yet" : files.c_str());
  }
  print_top(out, "Top kernels by device execution time", "Kernel", reports.kernels);
  print_top(out, "Top API functions by host time", "Function", reports.functions);
}

int compare_folders(std::FILE* out, const std::string& before, const std::string& after) {
  Reports a, b;
  for (const auto& [folder, reports] : {std::pair{&before, &a}, std::pair{&after, &b}}) {
    if (!read_reports(*folder, reports)) {
      std::fprintf(stderr, "kxprof: no reports in %s\n", folder->c_str());
      return 1;
    }
  }
  std::fprintf(out, "A: %s (%d process%s)\nB: %s (%d process%s)\n", before.c_str(), a.processes,
               a.processes == 1 ? "" : "es", after.c_str(), b.processes, b.processes == 1 ? "" : "es");
  print_comparison(out, "Kernels by device execution time", "Kernel", a.kernels, b.kernels);
  print_comparison(out, "API functions by host time", "Function", a.functions, b.functions);
  return 0;
}

}  // namespace kxprof
