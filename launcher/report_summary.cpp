#include "report_summary.h"

#include <csignal>

#include "comparison_html.h"
#include "comparison_text.h"
#include "report_tables.h"
#include "summary_comparison.h"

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

int compare_folders(std::FILE* out, const std::string& before, const std::string& after, std::size_t rows,
                    const std::string& page) {
  Comparison comparison;
  std::string error;
  if (!compare_runs(before, after, &comparison, &error)) {
    std::fprintf(stderr, "kxprof: %s\n", error.c_str());
    return 1;
  }
  print_comparison(out, comparison, rows);
  if (page.empty()) return 0;
  // A page past the file size limit is a write that fails, said with a
  // line, rather than kxprof killed with its temporary file left.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!write_page(page, comparison_page(comparison), &error)) {
    std::fprintf(stderr, "kxprof: the page %s %s\n", page.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace kxprof
