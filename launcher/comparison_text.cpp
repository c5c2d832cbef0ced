/*
 * Turns a comparison into aligned text for a terminal, and supplies the figure and process texts
 * that the HTML page uses too. print_comparison writes the runs, the totals, the counts and then
 * the tables, handing rows to print_rows, which takes its columns from kColumns. The figure
 * functions give "-" where a side or a figure is missing, so a gap can be told from a zero.
 * Process names, folders and command lines are made fit for a terminal before they are printed.
 */
#include "comparison_text.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "shown_text.h"

namespace kxprof {

namespace {

// The name column's widest; a longer name pushes its row's figures right.
constexpr std::size_t kNameWidthMax = 56;
// Processes listed per run; the rest are counted.
constexpr std::size_t kProcessesListed = 8;
// A command line's bytes shown, about.
constexpr std::size_t kCommandShown = 160;

// `pattern` must take exactly one double. snprintf cuts the text at 63 characters, so an enormous
// figure loses its end but never overruns the buffer.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// `width` is a minimum: a longer figure is printed whole and pushes the rest of its row right. A
// new column needs just an entry in kColumns, as heading and rows both loop over it.
struct Column {
  const char* heading;
  std::string (*text)(const ComparedRow&);
  int width;
};

// A and B: before and after, so that the columns stay narrow.
const Column kColumns[] = {
    {"Before", [](const ComparedRow& r) { return total_text(r.before); }, 12},
    {"After", [](const ComparedRow& r) { return total_text(r.after); }, 12},
    {"Change", [](const ComparedRow& r) { return change_text(r); }, 12},
    {"%", [](const ComparedRow& r) { return percent_text(r); }, 8},
    {"Count A", [](const ComparedRow& r) { return count_text(r.before); }, 9},
    {"Count B", [](const ComparedRow& r) { return count_text(r.after); }, 9},
    {"Mean A", [](const ComparedRow& r) { return mean_text(r.before); }, 11},
    {"Mean B", [](const ComparedRow& r) { return mean_text(r.after); }, 11},
};

// Measures the names as they are printed, after terminal_text, and in bytes, which is also how
// printf pads. With the heading "Total" and names of 20 and 70 bytes the width is 56. Rows beyond
// the limit on shown rows count as well.
std::size_t name_width(const char* heading, const std::vector<ComparedRow>& rows) {
  std::size_t width = std::string(heading).size();
  for (const ComparedRow& r : rows) width = std::max(width, std::min(terminal_text(r.name).size(), kNameWidthMax));
  return width;
}

// Columns are two blanks or more apart, and no field holds two blanks, so
// a reader may split a row at runs of blanks.
void print_rows(std::FILE* out, const char* heading, const std::vector<ComparedRow>& rows, std::size_t shown) {
  // printf takes the width for "*" as an int, not a size_t.
  const int width = int(name_width(heading, rows));
  std::fprintf(out, "  %-*s", width, heading);
  for (const Column& c : kColumns) std::fprintf(out, "  %*s", c.width, c.heading);
  std::fprintf(out, "  Note\n");
  for (std::size_t i = 0; i < rows.size() && i < shown; ++i) {
    const ComparedRow& r = rows[i];
    std::fprintf(out, "  %-*s", width, terminal_text(r.name).c_str());
    for (const Column& c : kColumns) std::fprintf(out, "  %*s", c.width, c.text(r).c_str());
    const std::string note = r.note();
    // The two blanks belong to the note, so a row without one ends at its last figure.
    std::fprintf(out, "%s%s\n", note.empty() ? "" : "  ", note.c_str());
  }
}

}  // namespace

std::string count_text(const std::optional<SideFigures>& side) { return side ? std::to_string(side->count) : "-"; }

std::string total_text(const std::optional<SideFigures>& side) { return side ? format("%.3f", side->total_us) : "-"; }

std::string mean_text(const std::optional<SideFigures>& side) {
  // A side can be present and yet have nothing timed; it then has a count and a total but no mean.
  return side && side->timed ? format("%.3f", side->mean_us()) : "-";
}

std::string change_text(const ComparedRow& row) {
  // -0.000 reads as a change; a change below the figures' precision is none.
  const double change = row.change_us();
  // 0.0005 is half of the last digit shown: -0.0004 gives "0.000", while 0.0007 gives "+0.001".
  return std::fabs(change) < 0.0005 ? "0.000" : format("%+.3f", change);
}

std::string percent_text(const ComparedRow& row) {
  // A percentage needs both sides and a total above zero to divide by; a row found in one run
  // alone gets "-".
  if (!row.before || !row.after || row.before->total_us <= 0) return "-";
  // With 200 before and a change of -50 this gives "-25.0%".
  return format("%+.1f%%", 100.0 * row.change_us() / row.before->total_us);
}

std::string process_line(const ProcessSummary& p) {
  std::string line = "pid " + std::to_string(p.pid) + ": " +
                     (p.command_line.empty() ? "(command line unknown)" : shell_words(p.command_line, kCommandShown));
  // "release" is the normal end and adds nothing; a value other than these two is shown as the
  // cause.
  if (p.ended == "running") line += " (still running at its last report: its figures stop there)";
  else if (p.ended != "release") line += " (ended by " + terminal_text(p.ended) + ": its figures stop there)";
  return line;
}

std::string dropped_line(const ProcessSummary& p) {
  std::string line;
  // Counters at zero are skipped, and the first one kept brings the heading: 12, 0 and 3 give
  // "left out by limits: <first> 12, <third> 3".
  for (const auto& [name, count] : p.dropped)
    if (count)
      line += (line.empty() ? "left out by limits: " : ", ") + terminal_text(name) + " " + std::to_string(count);
  return line;
}

void print_comparison(std::FILE* out, const Comparison& c, std::size_t rows) {
  // SIZE_MAX stands for no limit, so the comparisons with `shown` below need no special case for
  // 0.
  const std::size_t shown = rows ? rows : SIZE_MAX;
  for (const auto& [label, run] : {std::pair{"A, before", &c.before}, std::pair{"B, after", &c.after}}) {
    const std::size_t n = run->processes.size();
    std::fprintf(out, "%s: %s, %zu process%s%s\n", label, terminal_text(run->folder).c_str(), n, n == 1 ? "" : "es",
                 n == 1 ? "" : ", added up");
    for (std::size_t i = 0; i < n && i < kProcessesListed; ++i) {
      std::fprintf(out, "  %s\n", process_line(run->processes[i]).c_str());
      if (const std::string dropped = dropped_line(run->processes[i]); !dropped.empty())
        std::fprintf(out, "    %s\n", dropped.c_str());
    }
    // With 10 processes, 8 are listed and this says "and 2 more".
    if (n > kProcessesListed) std::fprintf(out, "  and %zu more\n", n - kProcessesListed);
  }
  std::fprintf(out,
               "Times in microseconds; change: B less A; rows by the size of the change, either way.\n"
               "Where the counts differ (noted on the row) the totals are not like for like: compare\n"
               "the means (a command's mean is over those with device times).\n");

  std::fprintf(out, "\nTotals\n");
  // The totals are printed whole, whatever limit `rows` sets for the tables.
  print_rows(out, "Total", c.totals, SIZE_MAX);
  for (const ComparedRow& r : c.counts) {
    // Both sides must be present in the rows of `counts`, as they are read here without a test.
    // The casts make the difference signed: 3 less 5 has to be -2, not a huge unsigned number.
    const long long change = (long long)r.after->count - (long long)r.before->count;
    std::fprintf(out, "  %s: %" PRIu64 " -> %" PRIu64 "%s\n", r.name.c_str(), r.before->count, r.after->count,
                 change ? (change > 0 ? " (more)" : " (fewer)") : "");
  }

  // Sums the rows left out over the tables, so that the hint about --all comes once, at the end,
  // and not at all when nothing was left out.
  std::size_t hidden = 0;
  for (const ComparedTable& t : c.tables) {
    std::fprintf(out, "\n%s\n", t.title.c_str());
    if (t.rows.empty()) {
      std::fprintf(out, "  none in either run\n");
      continue;
    }
    print_rows(out, t.heading.c_str(), t.rows, shown);
    if (t.rows.size() > shown) {
      // 13 rows with 10 shown leave 3 to mention.
      const std::size_t more = t.rows.size() - shown;
      hidden += more;
      std::fprintf(out, "  ... %zu more row%s of smaller change not shown\n", more, more == 1 ? "" : "s");
    }
  }
  if (hidden)
    std::fprintf(out, "\n%zu row%s not shown: kxprof --compare --all shows every row.\n", hidden,
                 hidden == 1 ? "" : "s");
}

}  // namespace kxprof
