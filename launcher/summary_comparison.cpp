/*
 * Compares two runs by adding up each run's process summaries per row name and pairing the sums.
 * compare_runs drives it: read_run loads every summary of a run or fails with one line, add_totals
 * sums whole-run figures, and then each entry of kTableKinds collects its rows from both runs for
 * `joined` to pair and sort. A row found in one run only keeps the other side absent, which is
 * distinct from zero and is what note() reports as "new" or "gone".
 */
#include "summary_comparison.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "report_folders.h"

namespace kxprof {

namespace {

constexpr const char* kSummaryFile = "summary.json";

// A row's figures in one run, by name, in the order first met.
struct Rows {
  // Holds the same names as `figures`, each once. `joined` relies on that when it looks them up
  // with at().
  std::vector<std::string> order;
  std::map<std::string, SideFigures> figures;
  void add(const std::string& name, const SideFigures& more) {
    // A new name starts from zero figures and a known one is added to, so the same kernel in
    // several processes becomes one row.
    auto [at, made] = figures.try_emplace(name);
    if (made) order.push_back(name);
    at->second.count += more.count;
    at->second.timed += more.timed;
    at->second.total_us += more.total_us;
    at->second.bytes += more.bytes;
  }
};

SideFigures of_commands(const Timing& t) { return {t.count, t.timed, t.total_us, 0}; }

// The rows of one table over every process of a run.
using Collect = void (*)(const ProcessSummary&, Rows*);

struct TableKind {
  const char* title;
  const char* heading;
  Collect collect;
};

// The whole text is the row's key: dispatches share a row only when kernel, global, local and
// offset all read the same.
std::string shape_name(const ShapeTiming& s) { return s.kernel + " " + s.global + " / " + s.local + " / " + s.offset; }

// The order here is the order of the tables in the result. The lambdas capture nothing, which lets
// them convert to the plain function pointer Collect.
const TableKind kTableKinds[] = {
    {"Kernels: device execution time", "Kernel",
     [](const ProcessSummary& p, Rows* rows) {
       for (const NamedTiming& k : p.kernels) rows->add(k.name, of_commands(k.timing));
     }},
    {"Command types: device execution time", "Command",
     [](const ProcessSummary& p, Rows* rows) {
       for (const NamedTiming& c : p.commands_by_type) rows->add(c.name, of_commands(c.timing));
     }},
    {"Dispatch shapes: device execution time", "Kernel global / local / offset",
     [](const ProcessSummary& p, Rows* rows) {
       for (const ShapeTiming& s : p.shapes) rows->add(shape_name(s), of_commands(s.timing));
     }},
    {"Transfers: device execution time", "Transfer",
     [](const ProcessSummary& p, Rows* rows) {
       // Entries whose range is "all" go to this table and every other range to the next one, so
       // no entry is counted in both.
       for (const TransferTiming& t : p.transfers)
         if (t.range == "all") rows->add(t.command, {t.timing.count, t.timing.timed, t.timing.total_us, t.bytes});
     }},
    {"Transfers by size: device execution time", "Transfer size range",
     [](const ProcessSummary& p, Rows* rows) {
       for (const TransferTiming& t : p.transfers)
         if (t.range != "all")
           rows->add(t.command + " " + t.range, {t.timing.count, t.timing.timed, t.timing.total_us, t.bytes});
     }},
    {"API functions: host time", "Function",
     [](const ProcessSummary& p, Rows* rows) {
       // Every call is timed.
       for (const NamedTiming& f : p.functions)
         rows->add(f.name, {f.timing.count, f.timing.count, f.timing.total_us, 0});
     }},
};

Rows collect(const ComparedRun& run, Collect rows_of) {
  Rows rows;
  for (const ProcessSummary& p : run.processes) rows_of(p, &rows);
  return rows;
}

// Every name of either run, by the size of the change, then by the larger
// total, then by name, so that one pair of runs gives one order.
std::vector<ComparedRow> joined(const Rows& before, const Rows& after) {
  std::vector<ComparedRow> rows;
  for (const std::string& name : before.order) {
    // The after side stays empty unless the name is found there, and the second loop adds only
    // names the before run lacks, so each name gets exactly one row.
    ComparedRow row{name, before.figures.at(name), std::nullopt};
    if (auto b = after.figures.find(name); b != after.figures.end()) row.after = b->second;
    rows.push_back(row);
  }
  for (const std::string& name : after.order)
    if (!before.figures.count(name)) rows.push_back({name, std::nullopt, after.figures.at(name)});
  // An absent side counts as zero, as it does in change_us().
  auto largest = [](const ComparedRow& r) {
    return std::max(r.before ? r.before->total_us : 0.0, r.after ? r.after->total_us : 0.0);
  };
  // A row going from 500 to 300 µs (change 200) comes before one going from 100 to 250 (change
  // 150): the direction does not matter. Names are unique here, so the last test settles every
  // remaining tie and the plain sort is enough.
  std::sort(rows.begin(), rows.end(), [&](const ComparedRow& a, const ComparedRow& b) {
    const double ca = std::fabs(a.change_us()), cb = std::fabs(b.change_us());
    if (ca != cb) return ca > cb;
    if (largest(a) != largest(b)) return largest(a) > largest(b);
    return a.name < b.name;
  });
  return rows;
}

// A row of the totals: present on both sides, a run always has them.
ComparedRow total_row(const char* name, const Comparison& c,
                      const std::function<SideFigures(const ProcessSummary&)>& of) {
  // Both sides are engaged with zeros first, because the loop below takes pointers into them and
  // adds in place.
  ComparedRow row{name, SideFigures{}, SideFigures{}};
  for (auto [run, side] : {std::pair{&c.before, &*row.before}, std::pair{&c.after, &*row.after}})
    for (const ProcessSummary& p : run->processes) {
      const SideFigures more = of(p);
      side->count += more.count, side->timed += more.timed, side->total_us += more.total_us;
    }
  return row;
}

void add_totals(Comparison* c) {
  c->totals.push_back(total_row("time in API calls", *c, [](const ProcessSummary& p) {
    return SideFigures{p.calls, p.calls, p.api_us, 0};
  }));
  c->totals.push_back(total_row("device time of commands", *c, [](const ProcessSummary& p) {
    return SideFigures{p.commands, p.commands_timed, p.device_us, 0};
  }));
  // Each process counts as 1, so the mean is the run time per process. The total adds processes
  // that may have run at the same time, so it is not elapsed time.
  c->totals.push_back(total_row("run time (count: processes)", *c, [](const ProcessSummary& p) {
    return SideFigures{1, 1, p.run_us, 0};
  }));
  // Counts alone; their "time" stays zero.
  using Count = std::uint64_t ProcessSummary::*;
  // The first pair is spelt out in full to fix the list's element type; the others are converted
  // to it.
  for (auto [name, field] : {std::pair<const char*, Count>{"failed calls", &ProcessSummary::failed_calls},
                             {"commands without device times", &ProcessSummary::commands_untimed},
                             {"builds", &ProcessSummary::builds},
                             {"failed builds", &ProcessSummary::failed_builds}}) {
    c->counts.push_back(total_row(name, *c, [field = field](const ProcessSummary& p) {
      // The count is given as `timed` too, so counts_differ() depends on the count alone, and the
      // zero time makes the mean 0.
      return SideFigures{p.*field, p.*field, 0, 0};
    }));
  }
}

bool read_run(const std::string& folder, ComparedRun* run, std::string* error) {
  run->folder = folder;
  struct stat info;
  // stat follows links, so the folder given may itself be a link to one.
  if (stat(folder.c_str(), &info) != 0) {
    *error = folder + ": " + (errno == ENOENT ? "no such folder" : std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = folder + " is not a folder";
    return false;
  }
  const std::vector<std::string> folders = compared_process_folders(folder);
  if (folders.empty()) {
    *error = "no reports in " + folder;
    return false;
  }
  // One unreadable summary fails the whole run, since a sum without that process would look like a
  // real change. The summaries read before it stay in `run`.
  for (const std::string& f : folders) {
    ProcessSummary summary;
    std::string why;
    if (!read_process_summary(f, &summary, &why)) {
      const std::string file = f + "/" + kSummaryFile;
      // The reader's line names the file; a line that does not is given it.
      *error = why.find(file) != std::string::npos ? why : file + ": " + why;
      return false;
    }
    run->processes.push_back(std::move(summary));
  }
  return true;
}

// Tells only that the name exists. A dangling link counts too, as lstat does not follow it, and
// reading it is then tried.
bool has_summary(const std::string& folder) {
  struct stat info;
  // Whatever is at the name: a FIFO there is refused by the reader, with
  // a line, rather than the folder passed over.
  return lstat((folder + "/" + kSummaryFile).c_str(), &info) == 0;
}

}  // namespace

double ComparedRow::change_us() const { return (after ? after->total_us : 0.0) - (before ? before->total_us : 0.0); }

// False when a side is absent, which note() words separately. Bytes are not looked at here; note()
// compares them itself.
bool ComparedRow::counts_differ() const {
  return before && after && (before->count != after->count || before->timed != after->timed);
}

// The order matters: both sides must be known present before `bytes` is read through them, and a
// difference in counts is reported ahead of one in bytes.
std::string ComparedRow::note() const {
  if (!before) return "new";
  if (!after) return "gone";
  if (counts_differ()) return "counts differ";
  if (before->bytes != after->bytes) return "bytes differ";
  return "";
}

std::vector<std::string> compared_process_folders(const std::string& folder) {
  auto is_process = [](const std::string& f) { return has_summary(f) || holds_reports(f); };
  // A folder with reports of its own stands for itself alone; its subfolders are then not
  // searched. Otherwise just one level below is looked at.
  if (is_process(folder)) return {folder};
  std::vector<std::string> found;
  for (const std::string& f : subfolders(folder))
    if (is_process(f)) found.push_back(f);
  return found;
}

// `out` should start empty, because summaries, totals and tables are all appended to it. The after
// run is not read if the before run fails, and on false `out` may be partly filled.
bool compare_runs(const std::string& before, const std::string& after, Comparison* out, std::string* error) {
  if (!read_run(before, &out->before, error) || !read_run(after, &out->after, error)) return false;
  // Needs both runs loaded, since it sums over their processes.
  add_totals(out);
  for (const TableKind& kind : kTableKinds)
    out->tables.push_back(
        {kind.title, kind.heading, joined(collect(out->before, kind.collect), collect(out->after, kind.collect))});
  return true;
}

}  // namespace kxprof
