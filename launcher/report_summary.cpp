/*
 * Turns the summaries of a run's processes into the text shown after it. print_summary reads them
 * once, and that one list feeds the totals, the list of folders and the merged tables of kernels
 * and functions. The folders take one of three layouts: one folder shared by the processes, a
 * single process, or many with an index page and the busiest few. compare_folders is a separate
 * path that compares two runs and shares none of this state.
 */
#include "report_summary.h"

#include <algorithm>
#include <csignal>
#include <map>

#include "comparison_html.h"
#include "comparison_text.h"
#include "process_index.h"
#include "run_processes.h"
#include "shown_text.h"
#include "summary_comparison.h"

namespace kxprof {

namespace {

// Rows printed in each of the two top tables.
constexpr int kTop = 5;

// A kernel's or a function's figures over the run's processes.
struct Stat {
  unsigned long long count = 0;
  double total_us = 0;
  // A row with no count has mean 0 rather than a division by zero.
  double mean_us() const { return count ? total_us / double(count) : 0; }
};

// The rows of `rows` by total, largest first.
std::vector<std::pair<std::string, Stat>> by_total(const std::map<std::string, Stat>& rows) {
  std::vector<std::pair<std::string, Stat>> sorted(rows.begin(), rows.end());
  // The map hands the rows over in name order and a stable sort keeps that order among equal
  // totals, so the same figures print in the same order each time.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.total_us > b.second.total_us; });
  return sorted;
}
// Processes listed by the summary of a run of many (index.html lists all),
// and summaries that could not be read named one by one.
constexpr std::size_t kBusiestShown = 5;
constexpr int kProblemsNamed = 3;
// About as many bytes of a command line as a line of the summary holds.
constexpr std::size_t kCommandShown = 160;

// "  <folder>: <the files it holds>".
void print_folder(std::FILE* out, const RunFolder& folder) {
  std::string files;
  for (const std::string& name : folder.files) files += (files.empty() ? "" : ", ") + name;
  std::fprintf(out, "  %s: %s\n", terminal_text(folder.path).c_str(),
               files.empty() ? "nothing yet" : terminal_text(files).c_str());
}

// The run's figures: one process's, or those over every process of many.
void print_totals(std::FILE* out, const RunTotals& t, bool many, bool one_folder) {
  // Without a single summary every figure would be a zero that looks measured, so the reason is
  // printed instead and the remaining lines are skipped.
  if (t.summarised == 0) {
    std::fprintf(out, "  no figures: %s\n",
                 t.processes == 1
                     ? "the process wrote no summary.json (it ended before its reports: a crash or a kill?)"
                     : "no process wrote its summary.json (each ended before its reports: a crash or a "
                       "kill?)");
    return;
  }
  if (many)
    std::fprintf(out,
                 "  totals over %zu processes (%zu with a summary): run time %s added up (the longest %s), %s in "
                 "the API, %s on the device\n",
                 t.processes, t.summarised, duration_text(t.run_us).c_str(), duration_text(t.longest_run_us).c_str(),
                 duration_text(t.api_us).c_str(), duration_text(t.device_us).c_str());
  else
    std::fprintf(out, "  %srun time %s, %s in the API, %s on the device\n",
                 one_folder ? "the process that wrote last: " : "", duration_text(t.run_us).c_str(),
                 duration_text(t.api_us).c_str(), duration_text(t.device_us).c_str());
  // Stays "not tracked" unless some process tracked its objects, so that it is not mistaken for a
  // count of 0. With 4 summaries of which 2 tracked objects, the count is followed by "(in the 2
  // processes that tracked them)".
  std::string alive = "objects alive at the end: not tracked";
  if (t.tracking_objects)
    alive = std::to_string(t.objects_alive) + " objects alive at the end" +
            (many && t.tracking_objects < t.summarised
                 ? " (in the " + std::to_string(t.tracking_objects) + " processes that tracked them)"
                 : "");
  std::fprintf(out,
               "  %llu call%s, %llu failed; %llu device command%s timed, %llu not timed; %llu build%s, %llu "
               "failed; %s\n",
               (unsigned long long)t.calls, t.calls == 1 ? "" : "s", (unsigned long long)t.failed_calls,
               (unsigned long long)t.commands_timed, t.commands_timed == 1 ? "" : "s",
               (unsigned long long)t.commands_untimed, (unsigned long long)t.builds, t.builds == 1 ? "" : "s",
               (unsigned long long)t.failed_builds, alive.c_str());
  std::string dropped;
  // Kinds with a count of 0 are left out; when that leaves none, the line says "nothing".
  for (const auto& [what, n] : t.dropped)
    if (n) dropped += (dropped.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  std::fprintf(out, "  dropped past limits: %s\n", dropped.empty() ? "nothing" : terminal_text(dropped).c_str());
  // The test also keeps the unsigned subtraction from wrapping. With 5 processes and 4 summaries
  // it prints "1 process wrote no summary (ended before its reports, or one not read)".
  if (t.summarised < t.processes)
    std::fprintf(out, "  %zu process%s wrote no summary (ended before %s reports, or one not read)\n",
                 t.processes - t.summarised, t.processes - t.summarised == 1 ? "" : "es",
                 t.processes - t.summarised == 1 ? "its" : "their");
}

void print_top(std::FILE* out, const char* title, const char* heading, const std::map<std::string, Stat>& rows) {
  if (rows.empty()) return;
  std::fprintf(out, "%s (microseconds)\n", title);
  std::fprintf(out, "  %-40s %10s %14s %12s\n", heading, "Count", "Total", "Mean");
  int shown = 0;
  for (const auto& [name, stat] : by_total(rows)) {
    // The counter is compared before it is raised, so it passes for 0 to 4 and stops at the sixth
    // row.
    if (shown++ == kTop) break;
    // The name is padded to 40 bytes but never cut: a longer one pushes its figures to the right.
    // It is printed as it stands because print_summary already put it through terminal_text.
    std::fprintf(out, "  %-40s %10llu %14.3f %12.3f\n", name.c_str(), stat.count, stat.total_us, stat.mean_us());
  }
}

}  // namespace

void print_summary(std::FILE* out, const RunOutcome& run, const std::vector<RunFolder>& folders) {
  const std::vector<RunProcess> processes = read_run_processes(folders, run.run_token);
  const RunTotals totals = run_totals(processes);
  // The single-folder case is kept out of `many` however many processes were read, since the
  // layouts below and the wording of the totals both depend on it.
  const bool many = !run.one_folder && processes.size() > 1;

  std::fprintf(out, "kxprof: ran %s: %s\n", shell_words(run.command_line, kCommandShown).c_str(),
               end_text(run.end).c_str());
  print_totals(out, totals, many, run.one_folder);
  int problems = 0;
  for (const RunProcess& p : processes) {
    if (p.problem.empty()) continue;
    // Counts every problem but names only the first three: with 5 of them, three are named and the
    // line after the loop reports 2 more.
    if (++problems <= kProblemsNamed) std::fprintf(out, "kxprof: %s\n", terminal_text(p.problem).c_str());
  }
  if (problems > kProblemsNamed) std::fprintf(out, "kxprof: %d more summaries not read\n", problems - kProblemsNamed);

  if (run.one_folder) {
    std::fprintf(out, "kxprof: the run's processes wrote to one folder, each replacing what another wrote:\n");
    // Needs at least one process, here and in the next branch; print_outcome calls print_summary
    // only when it has folders.
    print_folder(out, processes[0].folder);
  } else if (!many) {
    std::fprintf(out, "kxprof: 1 profiled process, reports in:\n");
    print_folder(out, processes[0].folder);
  } else {
    const std::string page = process_index_page(run, processes, totals);
    std::string error;
    const std::string index = run.folder + "/index.html";
    // Written before the heading is printed, because the heading names either the index or "their
    // folders". A failed write costs only the page: the error is printed and the summary goes on.
    const bool indexed = write_index_file(run.folder, page, &error);
    if (!indexed) std::fprintf(out, "kxprof: no index of the processes: %s\n", terminal_text(error).c_str());
    const std::size_t shown = std::min<std::size_t>(processes.size(), kBusiestShown);
    std::fprintf(out,
                 "kxprof: %zu profiled processes, every one in %s; the busiest %zu by device time, then host "
                 "API time:\n",
                 processes.size(), indexed ? terminal_text(index).c_str() : "their folders", shown);
    const std::vector<const RunProcess*> order = busiest_first(processes);
    for (std::size_t i = 0; i < shown; ++i) {
      const RunProcess& p = *order[i];
      // Without a summary that was read there are no times or command line to show, so the line
      // says only how the process ended.
      if (!p.read) {
        std::fprintf(out, "  %s: %s\n", terminal_text(p.folder.path).c_str(),
                     how_it_ended(p, run.pid, run.end).c_str());
        continue;
      }
      std::fprintf(out, "  %s: %s on the device, %s in the API, %s; %s\n", terminal_text(p.folder.path).c_str(),
                   duration_text(p.summary.device_us).c_str(), duration_text(p.summary.api_us).c_str(),
                   how_it_ended(p, run.pid, run.end).c_str(),
                   shell_words(p.summary.command_line, kCommandShown).c_str());
    }
  }

  // Merged by name over all the processes: a kernel with count 10 and 200 us in one and count 30
  // and 600 us in another becomes one row of 40, 800 us and mean 20. The mean is thus weighted by
  // count, not a mean of the processes' means.
  std::map<std::string, Stat> kernels, functions;
  for (const RunProcess& p : processes) {
    for (const NamedTiming& k : p.summary.kernels) {
      // The key is the name as it will be shown, so two names that terminal_text renders alike
      // share one row.
      Stat& stat = kernels[terminal_text(k.name)];
      stat.count += k.timing.count, stat.total_us += k.timing.total_us;
    }
    for (const NamedTiming& f : p.summary.functions) {
      Stat& stat = functions[terminal_text(f.name)];
      stat.count += f.timing.count, stat.total_us += f.timing.total_us;
    }
  }
  print_top(out, "Top kernels by device execution time", "Kernel", kernels);
  print_top(out, "Top API functions by host time", "Function", functions);
}

int compare_folders(std::FILE* out, const std::string& before, const std::string& after, std::size_t rows,
                    const std::string& page) {
  Comparison comparison;
  std::string error;
  // On failure nothing has gone to `out` yet; the reason goes to standard error.
  if (!compare_runs(before, after, &comparison, &error)) {
    std::fprintf(stderr, "kxprof: %s\n", terminal_text(error).c_str());
    return 1;
  }
  // Printed before the page is tried, so a page that cannot be written still leaves the text
  // comparison, with exit status 1. `rows` limits this text only and is not passed on to the page.
  print_comparison(out, comparison, rows);
  if (page.empty()) return 0;
  // A page past the file size limit is a write that fails, said with a
  // line, rather than kxprof killed with its temporary file left.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ stays ignored in this process after the return, too.
  if (!write_page(page, comparison_page(comparison), &error)) {
    std::fprintf(stderr, "kxprof: the page %s %s\n", terminal_text(page).c_str(), terminal_text(error).c_str());
    return 1;
  }
  return 0;
}

}  // namespace kxprof
