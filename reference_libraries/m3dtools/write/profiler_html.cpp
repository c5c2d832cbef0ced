// The HTML report: the run's header (profiler_html_header.cpp), the charts
// (profiler_html_charts.cpp) and the tables, which carry the text reports'
// figures, each time in the unit that fits it (append_duration).
#include "profiler_html.h"


#include <algorithm>
#include <string>
#include <vector>

#include "profiler_html_charts.h"
#include "profiler_html_header.h"
#include "profiler_html_text.h"
#include "profiler_log.h"
#include "profiler_report_file.h"
#include "profiler_text_reports.h"

namespace m3dtools {

namespace {

constexpr std::size_t kTopRows = 20;  // bars per chart

// Passes a C string, so a value holding a NUL byte ends there.
void text(std::string& out, const std::string& value) { append_html_text(out, value.c_str()); }

// Table cells.
void row_start(std::string& out) { out += "<tr>"; }
// The value is escaped, as kernel names and build options come from the profiled program and may
// hold characters such as '<'.
void name_cell(std::string& out, const std::string& value) {
  out += "<td>";
  text(out, value);
  out += "</td>";
}
void count_cell(std::string& out, std::uint64_t value) {
  out += "<td class=\"n\">";
  append_uint(out, value);
  out += "</td>";
}
// Takes nanoseconds; rows kept in microseconds are multiplied by 1e3 at the call, so 1.5 us
// arrives here as 1500.
void duration_cell(std::string& out, double ns) {
  out += "<td class=\"n\">";
  append_duration(out, ns);
  out += "</td>";
}
// Headings go in unescaped, so they must be plain literals. The row leaves a tbody open, which the
// caller closes together with its table.
void heading_row(std::string& out, std::initializer_list<const char*> headings) {
  out += "<thead><tr>";
  for (const char* h : headings) appendf(out, "<th>%s</th>", h);
  out += "</tr></thead><tbody>";
}

// As the text report: Count is every command, the times those of the timed
// ones (0 where none was), Untimed the rest; nanoseconds.
double mean_ns(const Summary& s) { return s.count ? s.total / double(s.count) : 0.0; }
double min_ns(const Summary& s) { return s.count ? s.min : 0.0; }

// The rows come by value because they are sorted here, which leaves the caller's order alone. The
// sort is stable: rows with equal execution totals keep the order they came in. Cells must follow
// the order of the headings, since nothing but position ties them together.
void device_table(std::string& out, const char* id, const char* heading, std::vector<const DeviceRow*> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const DeviceRow* a, const DeviceRow* b) { return a->run.total > b->run.total; });
  appendf(out, "<table id=\"%s\">", id);
  heading_row(out, {heading, "Count", "Exec total", "Exec mean", "Exec min", "Exec max", "Wait total", "Wait mean",
                    "Wait min", "Wait max", "Untimed"});
  for (const DeviceRow* r : rows) {
    row_start(out);
    name_cell(out, r->name);
    count_cell(out, r->count());
    duration_cell(out, r->run.total);
    duration_cell(out, mean_ns(r->run));
    duration_cell(out, min_ns(r->run));
    duration_cell(out, r->run.max);
    duration_cell(out, r->wait.total);
    duration_cell(out, mean_ns(r->wait));
    duration_cell(out, min_ns(r->wait));
    duration_cell(out, r->wait.max);
    count_cell(out, r->untimed);
    out += "</tr>";
  }
  out += "</tbody></table>\n";
}

// Launches by kernel and dispatch shape.
void shapes(std::string& out, const ReportData& data) {
  // Left out without a word when the setting is off or there are no rows. It is reached only when
  // some kernel was listed, as the call sits in that branch of html_report().
  if (!g_settings.dispatch_shapes || data.shapes.empty()) return;
  out += "<h3>By dispatch shape</h3>\n<table id=\"shapes\">";
  heading_row(out, {"Kernel", "Global", "Local", "Offset", "Count", "Exec total", "Exec mean", "Exec min", "Exec max",
                    "Untimed"});
  for (const ShapeRow& r : data.shapes) {
    row_start(out);
    // Pointers in the list spare a copy of each string.
    for (const std::string* cell : {&r.kernel, &r.global, &r.local, &r.offset}) name_cell(out, *cell);
    count_cell(out, r.count());
    duration_cell(out, r.run.total);
    duration_cell(out, mean_ns(r.run));
    duration_cell(out, min_ns(r.run));
    duration_cell(out, r.run.max);
    count_cell(out, r.untimed);
    out += "</tr>";
  }
  out +=
      "</tbody></table>\n<p class=\"note\">Global, local and offset sizes as the program passed them; "
      "none: no global size (an empty launch); auto: the driver chose the local size; untimed: counted without device "
      "times.</p>\n";
}

// Bytes moved and bandwidth, by command type and by size range.
void transfers(std::string& out, const ReportData& data) {
  out += "<h2>Transfers</h2>\n";
  // Only the totals by command are tested: when they are empty, the table by size range is left
  // out too.
  if (data.transfers.empty()) {
    out += "<p id=\"no-transfers\">No transfer was timed.</p>\n";
    return;
  }
  // Both lists have the same row type and columns, so one loop writes both tables. The address of
  // the list tells which is being written, and that decides the table's id and whether the Size
  // column shows a range or "all".
  for (const auto* rows : {&data.transfers, &data.transfer_sizes}) {
    bool by_size = rows == &data.transfer_sizes;
    appendf(out, "<table id=\"%s\">", by_size ? "transfer-sizes" : "transfers");
    heading_row(out, {"Command", "Size", "Count", "Bytes", "Exec total", "GB/s", "Untimed"});
    for (const TransferRow& r : *rows) {
      row_start(out);
      name_cell(out, r.command);
      name_cell(out, by_size ? size_range_name(r.range) : "all");
      count_cell(out, r.count());
      count_cell(out, r.bytes);
      duration_cell(out, r.run.total);
      appendf(out, "<td class=\"n\">%.3f</td>", r.gb_per_s());
      count_cell(out, r.untimed);
      out += "</tr>";
    }
    out += "</tbody></table>\n";
  }
  out +=
      "<p class=\"note\">Bytes as the program asked for them, of the timed transfers; bandwidth is those bytes "
      "over execution time.</p>\n";
}

// Each queue's busy time over the span of its commands.
void queue_utilisation(std::string& out, const ReportData& data) {
  if (data.queues.empty()) return;
  out += "<h2>Device utilisation by queue</h2>\n<table id=\"utilisation\">";
  heading_row(out, {"Queue", "Commands", "Busy", "Span", "Utilisation", "Untimed"});
  for (const QueueTrack& q : data.queues) {
    row_start(out);
    name_cell(out, q.name);
    count_cell(out, q.commands);
    duration_cell(out, double(q.busy_ns));
    duration_cell(out, double(q.span_ns));
    out += "<td class=\"n\">";
    // utilisation() is a fraction, scaled here to a percentage: 0.25 becomes 25.
    append_percent(out, 100.0 * q.utilisation());
    out += "</td>";
    count_cell(out, q.untimed);
    out += "</tr>";
  }
  out +=
      "</tbody></table>\n<p class=\"note\">Busy: the time in which any of the queue's commands ran, "
      "overlapping ones counted once; span: its first command's start to its last one's end; utilisation: busy over "
      "span, the figure beside its strip above.</p>\n";
}

// Program builds, and each kernel's facts at its first launch.
void builds_and_kernels(std::string& out, const ReportData& data) {
  // The two sections are independent: a run without builds still gets its kernel table.
  out += "<h2>Program builds</h2>\n";
  if (data.builds.empty()) {
    out += "<p id=\"no-builds\">No program was built while profiling.</p>\n";
  } else {
    out += "<table id=\"builds\">";
    heading_row(out, {"Program", "Function", "Result", "Time", "Async", "Kernels", "Options"});
    for (const BuildRow& b : data.builds) {
      // Declared per row, so that a name error_name() puts in it is still there when name_cell()
      // copies it.
      char scratch[16];
      row_start(out);
      count_cell(out, b.program);
      name_cell(out, std::string(kFunctionNames[b.slot]));
      name_cell(out, error_name(b.result, scratch));
      duration_cell(out, b.time_us * 1e3);
      name_cell(out, b.asynchronous ? "yes" : "no");
      name_cell(out, b.kernels.empty() ? "-" : b.kernels);
      // Quoted, so that a build without options shows "" instead of a blank cell.
      name_cell(out, "\"" + b.options + "\"");
      out += "</tr>";
    }
    out +=
        "</tbody></table>\n<p class=\"note\">Time: the call's host time; a failed build's log is in "
        "the log.</p>\n";
  }
  // Returns early, so anything added below this line is skipped for a run without kernel facts.
  if (data.kernel_facts.empty()) return;
  out += "<h2>Kernels at their first launch</h2>\n<table id=\"kernel-facts\">";
  heading_row(out, {"Kernel", "Group size", "Multiple", "Local memory", "Private memory"});
  for (const KernelFactsRow& k : data.kernel_facts) {
    row_start(out);
    name_cell(out, k.name);
    // Same order as the four headings after "Kernel".
    for (std::uint64_t v : {k.work_group_size, k.preferred_multiple, k.local_memory, k.private_memory})
      count_cell(out, v);
    out += "</tr>";
  }
  out +=
      "</tbody></table>\n<p class=\"note\">Work-group size, preferred work-group size multiple, local and "
      "private memory in bytes, as the driver gave them for the kernel's device.</p>\n";
}

// The rules depend on ids and classes written elsewhere in the report, such as "n" on figure cells
// and "functions" around the second chart; renaming one means changing both. The text holds '%'
// signs, so it is appended with += and must not be used as an appendf() format.
constexpr const char* kStyle =
    "body{font:14px/1.4 sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.6em;margin:0 0 .5em}h2{font-size:1.2em;margin:1.6em 0 .4em}"
    "table{border-collapse:collapse;margin:.4em 0}th,td{padding:2px 8px;border-bottom:1px solid #ddd;text-align:left}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}#run th{font-weight:normal;color:#555}"
    "tr.set td{font-weight:bold}p.note{color:#555}"
    "span.note{color:#555;font-size:.9em}"
    "#head{display:flex;flex-wrap:wrap;gap:0 2.5em;align-items:flex-start}#head h2{margin-top:.4em}"
    "#dropped-box{padding:.2em 1em;border-left:4px solid #4a8a4a;background:#f4f8f4}"
    "#dropped-box.partial{border-left-color:#c0392b;background:#fcf1ef}"
    "table.bars th,table.bars td{border:0;padding:1px 8px;vertical-align:middle}"
    "table.bars th.label{text-align:right;font-weight:normal;white-space:nowrap}"
    "td.bar svg{display:block;width:min(480px,36vw);height:16px}"
    "#strips{max-width:100%;height:auto}"
    "svg text{font:12px sans-serif;fill:#222}svg text.label{text-anchor:end}svg text.axis.end{text-anchor:end}"
    "rect.bar{fill:#3b6fb6}#functions rect.bar{fill:#d9822b}rect.lane{fill:#f1f1f1}"
    "path.device{fill:#3b6fb6}path.host{fill:#d9822b}line.tick{stroke:#bbb}";

}  // namespace

// Builds the whole page in one string, section by section in reading order. Where a main section
// has nothing to show, a sentence stands in its place, and several of these tell a switched-off
// setting from a run in which nothing happened.
std::string html_report(const ReportData& data) {
  std::string out;
  // 65536 bytes up front to save early regrowth; the string still grows past that when it needs
  // to.
  out.reserve(1 << 16);
  // The policy has the browser refuse scripts and anything loaded from elsewhere, and allows
  // inline styles only. The page therefore has to carry everything itself, and a script added to
  // it would not run.
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      "<title>Profile of ";
  append_html_text(out, program_invocation_short_name);
  appendf(out, " (%d)</title><style>", int(data.pid));
  out += kStyle;
  out += "</style></head><body>\n";
  html_header(out, data);

  out += "<h2>Top kernels by device time</h2>\n";
  if (data.kernels.empty()) {
    // With no rows, the setting decides which is true: timing was on and found nothing, or it was
    // off.
    out += g_settings.device_timing ? "<p>No kernel was timed.</p>\n" : "<p>Device timing was off.</p>\n";
  } else {
    // Pointers into data.kernels, which is const here and outlives them, so sorting moves no rows.
    std::vector<const DeviceRow*> rows;
    for (const DeviceRow& r : data.kernels) rows.push_back(&r);
    // The chart needs this order, as it takes the first rows. device_table() sorts its own copy by
    // the same rule, so the bars and the table below agree.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DeviceRow* a, const DeviceRow* b) { return a->run.total > b->run.total; });
    std::vector<Bar> bars;
    // Only the chart is cut: with 25 kernels there are 20 bars, and the table still has 25 rows.
    for (std::size_t i = 0; i < rows.size() && i < kTopRows; ++i) {
      const Summary& run = rows[i]->run;
      char count[32];
      // This is the count of timed launches, the ones the mean is taken over. The table's Count
      // column uses count(), which takes in the untimed ones, so it can be larger.
      std::snprintf(count, sizeof count, "; count %llu, mean ", (unsigned long long)run.count);
      bars.push_back(Bar{rows[i]->name, double(run.total),
                         count + duration_text(run.mean()) + ", min " + duration_text(min_ns(run)) + ", max " +
                             duration_text(run.max)});
    }
    bar_chart(out, "kernel-bars", bars);
    out += "<p class=\"note\">Execution is start to end on the device, wait is queued to start.</p>\n";
    device_table(out, "kernels", "Kernel", rows);
    shapes(out, data);
  }

  out += "<h2>Top API functions by host time</h2>\n";
  if (data.functions.empty()) {
    out += g_settings.host_timing ? "<p>No call was timed.</p>\n" : "<p>Host timing was off.</p>\n";
  } else {
    std::vector<Bar> bars;
    // Nothing here sorts the functions, unlike the kernels: both the chart and the table take them
    // in the order they arrive, so data.functions has to come with the largest total first for the
    // heading to hold.
    for (std::size_t i = 0; i < data.functions.size() && i < kTopRows; ++i) {
      const FunctionRow& f = data.functions[i];
      // Room enough for the longest 64-bit count, which has 20 digits.
      char note[64];
      std::snprintf(note, sizeof note, "; %llu call%s", (unsigned long long)f.calls, f.calls == 1 ? "" : "s");
      bars.push_back(Bar{std::string(kFunctionNames[f.slot]), f.total_us * 1e3, note});
    }
    // The wrapper is what turns these bars orange, through the "#functions rect.bar" rule of
    // kStyle; kernel bars stay blue.
    out += "<div id=\"functions\">";
    bar_chart(out, "function-bars", bars);
    out += "</div>";
    // Counts every function in the list, not just those with a bar.
    appendf(out, "<p class=\"note\">%llu calls of %zu functions, ", (unsigned long long)data.all_calls,
            data.functions.size());
    append_duration(out, data.all_total_us * 1e3);
    out += " in the API.</p>\n";
    out += "<table id=\"host\">";
    heading_row(out, {"Function", "Calls", "Total", "Mean", "Min", "Max", "Share"});
    for (const FunctionRow& f : data.functions) {
      row_start(out);
      name_cell(out, std::string(kFunctionNames[f.slot]));
      count_cell(out, f.calls);
      duration_cell(out, f.total_us * 1e3);
      // A row must have at least one call, since its mean divides by that number.
      duration_cell(out, f.total_us * 1e3 / double(f.calls));
      duration_cell(out, f.min_us * 1e3);
      duration_cell(out, f.max_us * 1e3);
      out += "<td class=\"n\">";
      // The test avoids dividing by zero when all calls together took no measurable time.
      // Otherwise 250 us out of 1000 us gives 25.
      append_percent(out, data.all_total_us > 0 ? 100.0 * f.total_us / data.all_total_us : 0.0);
      out += "</td></tr>";
    }
    out += "</tbody></table>\n";
  }

  // The colours named here are those of path.device and path.host in kStyle, so they have to
  // change together.
  out +=
      "<h2>Queues and threads over the run</h2>\n"
      "<p class=\"note\">Blue: a queue's device commands; orange: a host thread's time in API calls. "
      "Each column is the share of its slice of the run that was busy. The figure at the right is, for a "
      "queue, its utilisation: the time in which any of its commands ran (overlapping ones counted once) over "
      "the span from its first command's start to its last one's end, as in the utilisation table below; for a "
      "thread, its time in API calls over the whole run.</p>\n";
  if (!g_settings.timeline)
    out += "<p id=\"no-host-strips\">The timeline was off, so the host threads' API time is left out.</p>\n";
  // Called whether or not the timeline was on, since the queues' strips do not depend on the host
  // threads' time.
  strips(out, data);

  out += "<h2>Device commands by type</h2>\n";
  if (data.commands.empty()) {
    out += "<p>No device command was timed.</p>\n";
  } else {
    // Left unsorted: there is no chart here, and device_table() puts the rows in order.
    std::vector<const DeviceRow*> rows;
    for (const DeviceRow& r : data.commands) rows.push_back(&r);
    device_table(out, "commands", "Command", rows);
  }
  transfers(out, data);
  queue_utilisation(out, data);
  builds_and_kernels(out, data);

  out += "<h2>Errors</h2>\n";
  // Asked first, because an empty error list means "no call failed" only if failures were being
  // counted.
  if (!failures_counted()) {
    out += "<p>Failed calls were not counted (errors and the timeline off).</p>\n";
  } else if (data.errors.empty()) {
    out += "<p id=\"no-errors\">No call failed.</p>\n";
  } else {
    out += "<table id=\"errors\">";
    heading_row(out, {"Function", "Error", "Calls"});
    for (const ErrorRow& e : data.errors) {
      char scratch[16];
      row_start(out);
      name_cell(out, std::string(kFunctionNames[e.slot]));
      name_cell(out, error_name(e.code, scratch));
      count_cell(out, e.count);
      out += "</tr>";
    }
    out += "</tbody></table>\n<p class=\"note\">Each failed call is also a line in the log.</p>\n";
    // The table has limited room, so this line accounts for failures missing from its rows.
    if (data.errors_not_kept)
      appendf(out, "<p class=\"note\">%llu failed calls past the table's room are counted in the header only.</p>\n",
              (unsigned long long)data.errors_not_kept);
  }

  out += "<h2>Leaks</h2>\n";
  // The setting is tested before the list for the same reason: with tracking off, an empty list
  // says nothing about leaks.
  if (!g_settings.leaks) {
    out += "<p>Leak tracking was off.</p>\n";
  } else if (data.leaks.empty()) {
    out += "<p id=\"no-leaks\">None alive when this report was made.</p>\n";
  } else {
    appendf(out, "<p>%llu objects alive when this report was made.</p><table id=\"leaks\">",
            (unsigned long long)data.leaked);
    heading_row(out, {"Type", "Made by", "Count"});
    for (const LeakRow& l : data.leaks) {
      row_start(out);
      name_cell(out, l.type);
      name_cell(out, l.creator);
      count_cell(out, l.count);
      out += "</tr>";
    }
    out += "</tbody></table>\n";
  }
  // Outside the branches above because it applies to an empty list as much as to a full one; only
  // with tracking off is it pointless.
  if (g_settings.leaks)
    out +=
        "<p class=\"note\">Releases made after this report (static destructors, later exit handlers) are not "
        "seen.</p>\n";
  out += "</body></html>\n";
  return out;
}

// The page is complete in memory before the single write. The caller keeps the file, which is not
// closed here.
void write_html_report(OutputFile& out, const ReportContext& context) {
  std::string page = html_report(context.data);
  out.write(page.data(), page.size());
}

}  // namespace m3dtools
