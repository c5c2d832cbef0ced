/*
 * Builds an HTML page that sums up a run of many processes, and puts such a page on disk in one
 * step. process_index_page() appends to a single string: first the table of totals, then a row per
 * process in the order busiest_first() gives. Text is escaped with html_text(), and link parts
 * with url_segment(), before it reaches cell() or the row markup, since cell() adds what it gets
 * unchanged. write_index_file() knows nothing of the content: it writes the bytes under a
 * temporary name, renames that to index.html, and hands any reason for failure back through error.
 */
#include "process_index.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "shown_text.h"

namespace kxprof {

namespace {

std::string ms(double us) {
  // Takes microseconds and shows milliseconds: 1500 gives "1.500". snprintf cuts a longer number
  // to the buffer instead of running past it.
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", us / 1000.0);
  return text;
}

std::string count(std::uint64_t n) { return std::to_string(n); }

// A cell of class `key` (the summary.json field it shows) holding `html`.
void cell(std::string& out, const char* key, const std::string& html) {
  // Both key and html go in as they are, so the caller must have escaped html already.
  out += "<td class=\"";
  out += key;
  out += "\">";
  out += html;
  out += "</td>";
}

// Each argument in a <code> of its own: the page shows where each ends.
std::string command_html(const std::vector<std::string>& words) {
  std::string out;
  // The words "a" and "b c" become two code elements with a space between, so a space inside an
  // argument can't be taken for a break between two.
  for (const std::string& word : words) out += (out.empty() ? "<code>" : " <code>") + html_text(word) + "</code>";
  return out;
}

// "/out/p1" gives "p1". With no slash, rfind returns npos, and adding 1 wraps to 0, which keeps
// the whole string.
std::string folder_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Looks only in the list of names already gathered, not on disk.
bool holds(const RunFolder& folder, const char* name) {
  for (const std::string& file : folder.files)
    if (file == name) return true;
  return false;
}

// What the folder holds, each file a link: a folder without a summary
// (a crash's call log) says what it has too.
std::string files_html(const RunFolder& folder) {
  // Links are relative to the page, as "name/file", so they go on working when the output folder
  // is moved. They need each process's folder to lie directly beside index.html.
  const std::string name = folder_name(folder.path);
  std::string out;
  for (const std::string& file : folder.files)
    out += (out.empty() ? "" : ", ") + ("<a href=\"" + url_segment(name) + "/" + url_segment(file) + "\">") +
           html_text(file) + "</a>";
  return out;
}

std::uint64_t dropped_total(const ProcessSummary& s) {
  std::uint64_t total = 0;
  for (const auto& [what, n] : s.dropped) total += n;
  return total;
}

// The td classes here are the keys passed to cell(), and "unread" is set on rows without a
// summary. A new text column has to be added to the left-aligned list, as cells are otherwise
// right-aligned for numbers.
const char kStyle[] =
    "body{font:14px/1.4 sans-serif;margin:1.5em}table{border-collapse:collapse;margin:1em 0}"
    "th,td{border:1px solid #ccc;padding:2px 6px;text-align:right;vertical-align:top}"
    "td.folder,td.command_line,td.ended,th{text-align:left}code{background:#f3f3f3;white-space:pre-wrap}"
    "tr.unread td{color:#777}";

}  // namespace

std::string process_index_page(const RunOutcome& run, const std::vector<RunProcess>& processes,
                               const RunTotals& totals) {
  std::string out;
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      // Nothing on the page runs or loads: names in it are the programs'.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      "<title>kxprof: " +
      count(processes.size()) + " processes</title><style>";
  out += kStyle;
  out += "</style></head><body>\n<h1>kxprof: " + count(processes.size()) + " profiled processes</h1>\n";
  out += "<p id=\"run\">" + command_html(run.command_line) + ": " + html_text(end_text(run.end)) + "</p>\n";

  out += "<table id=\"totals\"><tbody>";
  // The label is added unescaped, which suits the fixed labels below; a label that comes from data
  // must be escaped by the caller.
  auto total = [&](const char* key, const char* what, const std::string& value) {
    out += "<tr><th>";
    out += what;
    out += "</th>";
    cell(out, key, value);
    out += "</tr>";
  };
  total("processes", "Processes", count(totals.processes));
  total("summarised", "With a summary", count(totals.summarised));
  total("run_ms", "Run time, added up (ms)", ms(totals.run_us));
  total("api_ms", "In the API (ms)", ms(totals.api_us));
  total("device_ms", "On the device (ms)", ms(totals.device_us));
  total("calls", "Calls", count(totals.calls));
  total("failed_calls", "Failed calls", count(totals.failed_calls));
  total("commands_timed", "Device commands timed", count(totals.commands_timed));
  total("commands_untimed", "Device commands not timed", count(totals.commands_untimed));
  total("builds", "Builds", count(totals.builds));
  total("failed_builds", "Failed builds", count(totals.failed_builds));
  // When no process tracked objects the row says so, as a 0 would read as nothing left alive.
  total("objects_alive", "Objects alive at the end",
        totals.tracking_objects
            ? count(totals.objects_alive) + " (in " + count(totals.tracking_objects) + " processes tracking them)"
            : "not tracked");
  // Counters at zero get no row. The temporary string behind c_str() lives until total() returns,
  // so the pointer stays valid for the call.
  for (const auto& [what, n] : totals.dropped)
    if (n) total("dropped", ("Dropped: " + html_text(what)).c_str(), count(n));
  out += "</tbody></table>\n";

  out +=
      "<table id=\"processes\"><thead><tr><th>Process</th><th>Pid</th><th>Command line</th><th>Ended</th>"
      "<th>Run (ms)</th><th>API (ms)</th><th>Device (ms)</th><th>Calls</th><th>Failed calls</th>"
      "<th>Commands timed</th><th>Not timed</th><th>Builds</th><th>Failed builds</th><th>Objects alive</th>"
      "<th>Dropped</th><th>Files</th></tr></thead><tbody>\n";
  for (const RunProcess* p : busiest_first(processes)) {
    const std::string name = folder_name(p->folder.path);
    const ProcessSummary& s = p->summary;
    out += p->read ? "<tr class=\"process\" data-folder=\"" : "<tr class=\"process unread\" data-folder=\"";
    out += html_text(name) + "\">";
    // The name is a link only when report.html is among the folder's files, so the page has no
    // link to a report that was not found.
    cell(out, "folder",
         holds(p->folder, "report.html")
             ? "<a href=\"" + url_segment(name) + "/report.html\">" + html_text(name) + "</a>"
             : html_text(name));
    const std::string ended = how_it_ended(*p, run.pid, run.end);
    // An unread process has no figures to show, and zeros would look like measurements. The reason
    // it could not be read takes the place of how it ended, when there is one.
    if (!p->read) {
      cell(out, "pid", "");
      cell(out, "command_line", "");
      cell(out, "ended", html_text(p->problem.empty() ? ended : p->problem));
      // Spans the columns from Run to Dropped: 4 cells before it, 11 here and the files cell make
      // the 16 of the header. A column added there changes this number.
      out += "<td colspan=\"11\"></td>";
      cell(out, "files", files_html(p->folder));
      out += "</tr>\n";
      continue;
    }
    // These cells must keep the order of the header row above, since nothing else ties a value to
    // its heading.
    cell(out, "pid", std::to_string(s.pid));
    cell(out, "command_line", command_html(s.command_line));
    cell(out, "ended", html_text(ended));
    cell(out, "run_ms", ms(s.run_us));
    cell(out, "api_ms", ms(s.api_us));
    cell(out, "device_ms", ms(s.device_us));
    cell(out, "calls", count(s.calls));
    cell(out, "failed_calls", count(s.failed_calls));
    cell(out, "commands_timed", count(s.commands_timed));
    cell(out, "commands_untimed", count(s.commands_untimed));
    cell(out, "builds", count(s.builds));
    cell(out, "failed_builds", count(s.failed_builds));
    // A dash means not tracked, which differs from a tracked count of 0.
    cell(out, "objects_alive", s.objects_alive ? count(*s.objects_alive) : "-");
    cell(out, "dropped", count(dropped_total(s)));
    cell(out, "files", files_html(p->folder));
    out += "</tr>\n";
  }
  out += "</tbody></table>\n</body></html>\n";
  return out;
}

bool write_index_file(const std::string& folder, const std::string& page, std::string* error) {
  // The calls below work relative to this descriptor, so they all act on the same folder even if
  // its path is renamed or replaced meanwhile.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  // A name of the launcher's own beside index.html, made new: whatever
  // another program put at a name is never opened.
  std::string temporary;
  int fd = -1;
  // Only a name already taken is worth another try, such as .index.html.4242.1 after
  // .index.html.4242.0; any other error ends the loop at once. After 100 taken names the EEXIST is
  // reported.
  for (int n = 0; fd < 0 && n < 100; ++n) {
    temporary = ".index.html." + std::to_string(getpid()) + "." + std::to_string(n);
    fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = folder + "/" + temporary + ": " + std::strerror(errno);
    close(dir);
    return false;
  }
  bool ok = true;
  // write may take only part of what it is given: if 4096 of 10000 bytes go out, the next call
  // starts at 4096 with 5904 left.
  for (std::size_t done = 0; ok && done < page.size();) {
    const ssize_t n = write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as a full disk and not retried, which could
    // loop for ever.
    if (n <= 0) {
      *error = "writing " + folder + "/" + temporary + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ok = false;
    } else {
      done += std::size_t(n);
    }
  }
  // Some file systems report a failed write only at close, so this must succeed before the rename.
  // The descriptor is closed in either case, and an earlier error keeps its message.
  if (close(fd) != 0 && ok) {
    *error = "writing " + folder + "/" + temporary + ": " + std::strerror(errno);
    ok = false;
  }
  // rename replaces a link at the name, never what it points to.
  if (ok && renameat(dir, temporary.c_str(), dir, "index.html") != 0) {
    *error = folder + "/index.html: " + std::strerror(errno);
    ok = false;
  }
  // After a successful rename the temporary name is gone. After a failure it is removed here, and
  // an index.html from before stays as it was.
  if (!ok) unlinkat(dir, temporary.c_str(), 0);
  close(dir);
  return ok;
}

}  // namespace kxprof
