/*
 * Builds the page of a comparison as one string in memory, and puts such a string into a file.
 * comparison_page goes from the runs and their processes to the totals, the counts and the tables,
 * with table and cell making the rows and the functions of comparison_text.h the figures, so that
 * page and terminal show the same numbers. Names, folders and command lines go through html_text
 * before they join the markup. write_page knows nothing of HTML: it fills a temporary file and
 * renames it over the path, so a failed write leaves the old page as it was.
 */
#include "comparison_html.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "comparison_text.h"
#include "shown_text.h"

namespace kxprof {

namespace {

// Tries at temporary names before giving up (each taken by another writer).
constexpr int kTemporaryTries = 100;

// `text` is escaped here, so callers pass it raw; `cls` goes in as it stands and must be a plain
// class name.
std::string cell(const std::string& text, const char* cls = "n") {
  return std::string("<td class=\"") + cls + "\">" + html_text(text) + "</td>";
}

std::string table(const std::string& title, const std::string& heading, const std::vector<ComparedRow>& rows) {
  std::string html = "<h2>" + html_text(title) + "</h2>\n";
  if (rows.empty()) return html + "<p>None in either run.</p>\n";
  html += "<table>\n<tr><th>" + html_text(heading) +
          "</th><th>Before</th><th>After</th><th>Change</th><th>%</th><th>Count A</th>"
          "<th>Count B</th><th>Mean A</th><th>Mean B</th><th>Note</th></tr>\n";
  for (const ComparedRow& r : rows) {
    const std::string note = r.note();
    // The class picks the colour in the page's style: a rise in time is red, a fall green, no
    // change uncoloured.
    const char* direction = r.change_us() > 0 ? "up" : r.change_us() < 0 ? "down" : "n";
    html += std::string("<tr") + (note.empty() ? "" : " class=\"flagged\"") + ">" + cell(r.name, "name") +
            cell(total_text(r.before)) + cell(total_text(r.after)) + cell(change_text(r), direction) +
            cell(percent_text(r)) + cell(count_text(r.before)) + cell(count_text(r.after)) + cell(mean_text(r.before)) +
            cell(mean_text(r.after)) + cell(note, "note") + "</tr>\n";
  }
  return html + "</table>\n";
}

}  // namespace

std::string comparison_page(const Comparison& c) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>kxprof: before and after</title>\n"
      "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse;margin-bottom:1em}"
      "td,th{border:1px solid #ccc;padding:2px 6px}td.n,td.up,td.down{text-align:right;"
      "font-variant-numeric:tabular-nums}td.up{color:#a00}td.down{color:#070}tr.flagged td.note{font-weight:bold}"
      "</style></head><body>\n<h1>Before and after</h1>\n";
  // Pointers, so that the pairs don't copy whole runs.
  for (const auto& [label, run] : {std::pair{"A, before", &c.before}, std::pair{"B, after", &c.after}}) {
    html += "<p><b>" + std::string(label) + "</b>: " + html_text(run->folder) + ", " +
            std::to_string(run->processes.size()) + (run->processes.size() == 1 ? " process" : " processes, added up") +
            "</p>\n<ul>\n";
    // Unlike the terminal's text, the page lists the processes without a limit.
    for (const ProcessSummary& p : run->processes) {
      const std::string dropped = dropped_line(p);
      html += "<li>" + html_text(process_line(p)) + (dropped.empty() ? "" : "<br>" + html_text(dropped)) + "</li>\n";
    }
    html += "</ul>\n";
  }
  html +=
      "<p>Times in microseconds; change: B less A; rows by the size of the change, either way. "
      "Where the counts differ (noted on the row) the totals are not like for like: compare the means "
      "(a command's mean is over those with device times).</p>\n";
  html += table("Totals", "Total", c.totals);
  html += "<ul>\n";
  for (const ComparedRow& r : c.counts)
    html += "<li>" + html_text(r.name) + ": " + count_text(r.before) + " &rarr; " + count_text(r.after) + "</li>\n";
  html += "</ul>\n";
  for (const ComparedTable& t : c.tables) html += table(t.title, t.heading, t.rows);
  return html + "</body></html>\n";
}

bool write_page(const std::string& path, const std::string& text, std::string* why) {
  struct stat info;
  // lstat looks at a link itself, not at what it leads to. When it fails, as for a path not there
  // yet, the steps below go on and report what goes wrong.
  if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    *why = std::string("is ") +
           (S_ISLNK(info.st_mode)   ? "a symbolic link"
            : S_ISDIR(info.st_mode) ? "a folder"
                                    : "not a regular file") +
           ": not replaced";
    return false;
  }
  // "out/page.html" splits into "out/" and "page.html", so its first temporary is
  // "out/.page.html.<pid>.0". Staying in the same folder keeps both names on one file system,
  // which rename needs.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary;
  int fd = -1;
  for (int n = 0; n < kTemporaryTries && fd < 0; ++n) {
    temporary = folder + "." + name + "." + std::to_string(getpid()) + "." + std::to_string(n);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    // Another name helps only when this one is taken; an error such as a missing folder would come
    // back on each try.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *why = std::string("cannot be written: ") + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  // Cleared so that a write that returns 0 without setting errno isn't blamed on an older error;
  // ENOSPC stands in for it below.
  errno = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked: of 10000, 4096 may go first, and the next turn
    // starts at byte 4096.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  const int write_error = done == text.size() ? 0 : errno ? errno : ENOSPC;
  // close can be the first to report a failed write, so its error counts too, unless a write error
  // is already there to tell. EINTR from it is not taken as a failure.
  if (close(fd) != 0 && !write_error && errno != EINTR) {
    *why = std::string("cannot be written: ") + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  // After a write error the rename is not tried, so a partial page never takes the place of
  // `path`.
  if (write_error || rename(temporary.c_str(), path.c_str()) != 0) {
    *why = std::string("cannot be written: ") + std::strerror(write_error ? write_error : errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace kxprof
