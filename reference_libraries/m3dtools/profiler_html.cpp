// The HTML report. Its tables carry the text reports' figures, formatted the
// same way; its charts are inline SVG: bars for the top kernels and
// functions, and per queue and host thread a strip of how busy it was over
// the run. Strips are binned (kBins per track whatever the number of
// commands), so a run of a million commands gives a page of the same size as
// one of a thousand.
#include "profiler_html.h"

#include "profiler_html_text.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "profiler_log.h"
#include "profiler_output.h"
#include "profiler_report.h"

namespace m3dtools {

namespace {

// At kPlotWidth pixels a bin is 0.5 pixels wide, a step that draw's one decimal holds exactly;
// with 3000 bins the edges would be rounded.
constexpr int kBins = 2000;         // per strip
constexpr double kPlotWidth = 1000;  // pixels of the strips' time axis
constexpr int kStripHeight = 22;
constexpr std::size_t kTopRows = 20;  // bars per chart
constexpr std::size_t kLabelCharacters = 38;
// The limit holds for each kind by itself, so a page has at most 128 strips, at 32 pixels each
// plus the axis: 4120 pixels high.
constexpr std::size_t kMostStrips = 64;  // of queues, and of threads

// Formats into a fixed buffer, so one call adds at most 255 bytes and the rest is cut without
// notice, which could lose a closing tag. Use it for markup and numbers; names of unknown length
// go through text(), which also escapes them.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, not what it stored, hence the cap
  // at the buffer less its terminator. A negative result, a format error, adds nothing.
  if (n > 0) out.append(text, std::min<std::size_t>(std::size_t(n), sizeof text - 1));
}

void text(std::string& out, const std::string& value) { append_html_text(out, value.c_str()); }

// Table cells.
void row_start(std::string& out) { out += "<tr>"; }
void name_cell(std::string& out, const std::string& value) {
  out += "<td>";
  text(out, value);
  out += "</td>";
}
void count_cell(std::string& out, std::uint64_t value) { appendf(out, "<td class=\"n\">%llu</td>", (unsigned long long)value); }
void micros_cell(std::string& out, double value) { appendf(out, "<td class=\"n\">%.3f</td>", value); }
// Headings go in unescaped, so pass literals only. The tbody is left open for the caller's rows,
// and the caller closes both it and the table.
void heading_row(std::string& out, std::initializer_list<const char*> headings) {
  out += "<thead><tr>";
  for (const char* h : headings) appendf(out, "<th>%s</th>", h);
  out += "</tr></thead><tbody>";
}

// A horizontal bar chart: one bar per row, its length proportional to its value.
struct Bar {
  // Held as given and escaped only when bar_chart writes it.
  std::string name;
  double value;   // microseconds
  // Written straight after the value and its unit, so it brings its own separator, as in "; 3
  // calls".
  std::string note;  // beside the value
};

// Bars are scaled to the largest value in the chart, whatever the order of the rows: with values
// 400 and 100 the widths are 480 and 120 pixels. The 440 pixels added to the width leave room for
// the value and note to the right of the longest bar.
void bar_chart(std::string& out, const char* id, const char* unit_label, const std::vector<Bar>& bars) {
  const double label_width = 300, bar_width = 480, row = 22;
  double top = 0;
  for (const Bar& b : bars) top = std::max(top, b.value);
  appendf(out, "<svg id=\"%s\" class=\"bars\" role=\"img\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">", id,
          label_width + bar_width + 440, row * double(bars.size()) + 4, label_width + bar_width + 440,
          row * double(bars.size()) + 4);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    double y = row * double(i);
    // With no value above zero there is nothing to scale by, and the test keeps 0 / 0 out of the
    // page.
    double width = top > 0 ? bar_width * b.value / top : 0;
    // Beside a top of 400, a value of 0.1 would be 0.12 pixels wide.
    if (b.value > 0 && width < 1) width = 1;  // every measured row shows
    // The tooltip has the full name, since the visible label is limited to kLabelCharacters.
    out += "<g class=\"row\"><title>";
    text(out, b.name);
    appendf(out, ": %.3f %s", b.value, unit_label);
    text(out, b.note);
    appendf(out, "</title><text class=\"label\" x=\"%.0f\" y=\"%.1f\">", label_width - 8, y + 15);
    append_html_text(out, b.name.c_str(), kLabelCharacters);
    appendf(out, "</text><rect class=\"bar\" x=\"%.0f\" y=\"%.1f\" width=\"%.2f\" height=\"%.0f\" data-name=\"", label_width,
            y + 3, width, row - 6);
    // Here the name stands inside a double-quoted attribute, so this relies on the escaping
    // covering quotes as well as angle brackets.
    text(out, b.name);
    appendf(out, "\" data-value=\"%.3f\"/><text class=\"value\" x=\"%.2f\" y=\"%.1f\">%.3f %s", b.value,
            label_width + width + 6, y + 15, b.value, unit_label);
    text(out, b.note);
    out += "</text></g>";
  }
  out += "</svg>\n";
}

// How busy a track was in each of kBins equal parts of the run (0 to 1).
class Strip {
 public:
  // A run of 1 s gives bins of 500,000 ns. A run of zero or negative length gets bins of 1 ns, so
  // that the divisions by bin_ns_ stay defined.
  explicit Strip(std::int64_t run_ns) : bin_ns_(run_ns > 0 ? double(run_ns) / kBins : 1.0), busy_(kBins, 0.0) {}
  // Takes nanoseconds from the start of the run, in any order. The part outside the run is clipped
  // away, and a span that is empty, reversed or wholly outside adds nothing. The rest is shared
  // among the bins it touches: with bins of 500 ns, a span from 250 to 1250 adds 0.5, 1 and 0.5 to
  // bins 0, 1 and 2.
  void add(std::int64_t start, std::int64_t end) {
    double s = std::max<double>(0, double(start)), e = std::min<double>(bin_ns_ * kBins, double(end));
    if (e <= s) return;
    busy_ns_ += e - s;
    // A span that lasts to the end of the run divides to kBins itself, one past the last bin, so
    // both indices are capped.
    int first = std::min(kBins - 1, int(s / bin_ns_)), last = std::min(kBins - 1, int(e / bin_ns_));
    for (int b = first; b <= last; ++b) {
      double low = std::max(s, b * bin_ns_), high = std::min(e, (b + 1) * bin_ns_);
      // A span ending exactly on a bin's edge names the next bin as its last with no time in it;
      // the test passes over that one. Overlapping spans add up, so a bin can go above 1.
      if (high > low) busy_[b] += (high - low) / bin_ns_;
    }
  }
  // Filled columns as one path, neighbouring bins of one height merged.
  void draw(std::string& out, double y, const char* css_class) const {
    // The x positions start at 0 for the start of the run; the caller shifts the group right past
    // the labels. y is the top of the lane.
    appendf(out, "<path class=\"%s\" d=\"", css_class);
    const double bin_px = kPlotWidth / kBins;
    // The step is at the foot of the loop, where b jumps to the end of the merged stretch. A track
    // therefore has at most kBins pieces, however many spans were added.
    for (int b = 0; b < kBins;) {
      int h = height(busy_[b]);
      int e = b + 1;
      while (e < kBins && height(busy_[e]) == h) ++e;
      // Each piece is a closed rectangle standing on the lane's bottom edge. Bins 10 to 13 at
      // height 11 in a lane at y 0 give "M5.0 11.0h2.0v11h-2.0z". Idle stretches draw nothing, and
      // the lane behind shows through.
      if (h > 0) appendf(out, "M%.1f %.1fh%.1fv%dh-%.1fz", b * bin_px, y + kStripHeight - h, (e - b) * bin_px, h, (e - b) * bin_px);
      b = e;
    }
    out += "\"/>";
  }
  double busy_ns() const { return busy_ns_; }

 private:
  // A column's height in pixels: at least one where anything ran.
  static int height(double busy) {
    // Half busy is 11 pixels, 0.001 would round to 0 and is raised to 1, and an overlapped bin at
    // 1.7 stops at the full 22.
    return busy <= 0 ? 0 : std::max(1, int(std::min(1.0, busy) * kStripHeight + 0.5));
  }
  double bin_ns_;
  double busy_ns_ = 0;  // with overlaps counted twice (out-of-order queues)
  std::vector<double> busy_;
};

// Chooses the tracks first, from plain sums of durations, and only then builds a Strip for each
// one chosen, so that the bins are filled for no track that will not be drawn. Queues come before
// threads. Device and host times reach Strip::add on one scale, nanoseconds from data.origin_ns,
// which is what lets the lanes be compared by eye.
void strips(std::string& out, const ReportData& data) {
  struct Track {
    std::string name;
    const char* css_class;
    Strip strip;
  };
  // The busiest tracks of each kind, in their own order: a page of
  // thousands of strips would be neither small nor readable.
  auto busiest = [](std::size_t count, std::size_t most, auto busy_ns) {
    std::vector<std::size_t> chosen(count);
    for (std::size_t i = 0; i < count; ++i) chosen[i] = i;
    if (count <= most) return chosen;
    // Summed once per track ahead of the sort, as the comparison would otherwise walk a track's
    // whole record list each time.
    std::vector<double> busy(count);
    for (std::size_t i = 0; i < count; ++i) busy[i] = busy_ns(i);
    // Picks by busy time, then goes back to index order. With busy times 7, 1 and 9 and room for
    // two, the sort gives 2, 0, 1, the cut leaves 2, 0, and the page shows 0, 2. Ties go to the
    // lower index.
    std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) { return busy[a] > busy[b]; });
    chosen.resize(most);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
  };
  std::vector<Track> tracks;
  auto queues = busiest(data.queues.size(), kMostStrips, [&](std::size_t i) {
    double sum = 0;
    // Durations need no offset_ns, since a shift of the clock cancels out in end - start.
    for (const DeviceRecord& d : data.queues[i].commands) sum += double(d.end - d.start);
    return sum;
  });
  for (std::size_t i : queues) {
    const QueueTrack& q = data.queues[i];
    // The reference holds only until the next emplace_back, which may move the tracks. The class
    // name picks the colour in kStyle.
    Track& t = tracks.emplace_back(Track{q.name, "device", Strip(data.run_ns)});
    for (const DeviceRecord& d : q.commands)
      t.strip.add(std::int64_t(d.start) + q.offset_ns - data.origin_ns, std::int64_t(d.end) + q.offset_ns - data.origin_ns);
  }
  auto threads = busiest(data.threads.size(), kMostStrips, [&](std::size_t i) {
    double sum = 0;
    // Left in raw ticks: these sums are only ranked against each other and are not shown.
    for (std::size_t k = 0; k < data.threads[i].count; ++k)
      sum += double(data.threads[i].events[k].end - data.threads[i].events[k].start);
    return sum;
  });
  for (std::size_t i : threads) {
    const ThreadTrack& thread = data.threads[i];
    Track& t = tracks.emplace_back(Track{"thread " + thread.name, "host", Strip(data.run_ns)});
    for (std::size_t k = 0; k < thread.count; ++k)
      t.strip.add(std::int64_t(g_clock.to_ns(thread.events[k].start)) - data.origin_ns,
                  std::int64_t(g_clock.to_ns(thread.events[k].end)) - data.origin_ns);
  }
  if (queues.size() < data.queues.size() || threads.size() < data.threads.size())
    appendf(out, "<p id=\"strips-left-out\">Only the busiest are shown: %zu of %zu queues, %zu of %zu threads.</p>\n",
            queues.size(), data.queues.size(), threads.size(), data.threads.size());
  if (tracks.empty()) {
    out += "<p>No device command was timed and no host call kept.</p>\n";
    return;
  }
  const double label_width = 300, row = kStripHeight + 10, axis = 24;
  const double height = row * double(tracks.size()) + axis;
  appendf(out, "<svg id=\"strips\" role=\"img\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">",
          label_width + kPlotWidth + 60, height, label_width + kPlotWidth + 60, height);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    double y = row * double(i);
    // The share is of the true run length, not of the bins. As busy_ns() counts overlaps twice, an
    // out-of-order queue can show more than 100%.
    double share = data.run_ns > 0 ? 100.0 * t.strip.busy_ns() / double(data.run_ns) : 0;
    appendf(out, "<g class=\"track\"><title>");
    text(out, t.name);
    appendf(out, ": busy %.1f%% of the run</title><text class=\"label\" x=\"%.0f\" y=\"%.1f\">", share, label_width - 8,
            y + 16);
    append_html_text(out, t.name.c_str(), kLabelCharacters);
    // Moves the origin to the right of the labels, so that draw can count x from the start of the
    // run.
    appendf(out, "</text><g transform=\"translate(%.0f 0)\"><rect class=\"lane\" x=\"0\" y=\"%.1f\" width=\"%.0f\" height=\"%d\"/>",
            label_width, y, kPlotWidth, kStripHeight);
    t.strip.draw(out, y, t.css_class);
    appendf(out, "</g><text class=\"busy\" x=\"%.0f\" y=\"%.1f\">%.1f%%</text></g>", label_width + kPlotWidth + 6, y + 16, share);
  }
  // The time axis, in milliseconds from the start of the run.
  double y = row * double(tracks.size());
  // Five ticks at the quarters of the run: for a run of 8 ms they read 0, 2, 4, 6 and 8 ms, at x
  // from 300 to 1300. Each line runs from the top through all the lanes.
  for (int k = 0; k <= 4; ++k) {
    double x = label_width + kPlotWidth * k / 4;
    appendf(out, "<line class=\"tick\" x1=\"%.1f\" y1=\"0\" x2=\"%.1f\" y2=\"%.1f\"/>", x, x, y + 4);
    // The last label is anchored at its end, through text.axis.end in kStyle, so that it stays
    // inside the picture.
    appendf(out, "<text class=\"%s\" x=\"%.1f\" y=\"%.1f\">%.3f ms</text>", k == 4 ? "axis end" : "axis", x, y + 18,
            double(data.run_ns) / 1e6 * k / 4);
  }
  out += "</svg>\n";
}

// Takes the pointers by value, so sorting them leaves the caller's order alone. Rows are listed by
// falling execution total, ties in the order given. Figures are held in nanoseconds and divided by
// 1e3 for the page.
void device_table(std::string& out, const char* id, const char* heading, std::vector<const DeviceRow*> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const DeviceRow* a, const DeviceRow* b) { return a->run.total > b->run.total; });
  appendf(out, "<table id=\"%s\">", id);
  heading_row(out, {heading, "Count", "Exec total", "Exec mean", "Exec min", "Exec max", "Wait total", "Wait mean",
                    "Wait min", "Wait max"});
  for (const DeviceRow* r : rows) {
    row_start(out);
    name_cell(out, r->name);
    count_cell(out, r->run.count);
    micros_cell(out, r->run.total / 1e3);
    micros_cell(out, r->run.total / 1e3 / double(r->run.count));
    micros_cell(out, r->run.min / 1e3);
    micros_cell(out, r->run.max / 1e3);
    micros_cell(out, r->wait.total / 1e3);
    micros_cell(out, r->wait.total / 1e3 / double(r->wait.count));
    micros_cell(out, r->wait.min / 1e3);
    micros_cell(out, r->wait.max / 1e3);
    out += "</tr>";
  }
  out += "</tbody></table>\n";
}

void header(std::string& out, const ReportData& data) {
  out += "<h1>";
  append_html_text(out, program_invocation_short_name);
  out += "</h1>\n<table id=\"run\"><tbody>";
  out += "<tr><th>Program</th><td>";
  append_html_text(out, program_invocation_name);
  appendf(out, "</td></tr><tr><th>Process id</th><td>%d</td></tr>", int(getpid()));
  time_t seconds = time_t(data.start_epoch_ns / 1000000000);
  tm utc{};
  // The question mark stays when the time cannot be converted.
  char when[64] = "?";
  if (gmtime_r(&seconds, &utc)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  appendf(out, "<tr><th>Started</th><td>%s</td></tr><tr><th>Duration</th><td>%.3f ms</td></tr>", when,
          double(data.run_ns) / 1e6);
  // Each device once, with its platform.
  std::vector<std::string> seen;
  // Queue numbers start at 1, so the last one is queue_count() itself.
  for (std::uint32_t q = 1; q <= queue_count(); ++q) {
    const QueueInfo* info = queue_info(q);
    std::string device = std::string(info->platform_name) + " / " + info->device_name;
    if (std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
    seen.push_back(device);
    out += "<tr><th>Platform / device</th><td>";
    text(out, device);
    out += "</td></tr>";
  }
  if (seen.empty()) out += "<tr><th>Platform / device</th><td>no command queue was made while profiling</td></tr>";
  out += "</tbody></table>\n";

  // The controls in force, those set away from their defaults marked.
  out += "<details><summary>Controls in force</summary><table id=\"controls\">";
  heading_row(out, {"Property", "Value", "Default"});
  // Compares the value in force with the default as text, so the two must be spelled alike. A
  // bool's value reads "1" or "0" and a number's plain decimal digits: a default written as true
  // or as 1 << 12 in the .def file would mark the row as set even when unchanged.
  auto control = [&](const char* name, const char* default_text, const std::string& value) {
    // A string default comes from the stringizing macro with its quotes still on; the first and
    // last characters are taken off before the comparison.
    std::string given = default_text[0] == '"' ? std::string(default_text + 1, std::strlen(default_text) - 2) : default_text;
    appendf(out, "<tr%s><td>%s%s</td><td>", value == given ? "" : " class=\"set\"", PROFILER_PROPERTY_PREFIX, name);
    text(out, value);
    out += "</td><td>";
    text(out, given);
    out += "</td></tr>";
  };
  // The branches are chosen at compile time, since no one of these conversions suits all types. A
  // control of a further type, int for example, does not compile until it has a branch here.
  auto value_text = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, bool>) return std::string(value ? "1" : "0");
    else if constexpr (std::is_same_v<T, long long>) return std::to_string(value);
    else return std::string(value);
  };
#define PROFILER_STRING(x) #x
// Expands once for each PROFILER_CONTROL entry in the .def file, so a control added there gets its
// row without a change here. Going through PROFILER_STRING expands a default that is itself a
// macro before it is turned into text.
#define PROFILER_CONTROL(name, type, default_value, ...) control(#name, PROFILER_STRING(default_value), value_text(g_settings.name));
#include "profiler_controls.def"
#undef PROFILER_STRING
  out += "</tbody></table></details>\n";

  // What was counted and not kept.
  out += "<h2>Dropped past limits</h2><ul id=\"dropped\">";
  bool none = true;
  // A count of zero writes no line; if all are zero, the list says "nothing" instead of standing
  // empty.
  auto dropped = [&](std::uint64_t count, const char* what) {
    if (!count) return;
    none = false;
    appendf(out, "<li>%llu %s</li>", (unsigned long long)count, what);
  };
  dropped(data.commands_untimed, "device commands without device times (not complete, failed, or past the limit)");
  dropped(data.host_calls_not_kept, "host calls counted and left off the timeline (past the limit)");
  dropped(data.untracked, "objects not tracked (the object table was full)");
  if (none) out += "<li>nothing</li>";
  out += "</ul>\n";
}

// The selectors follow the class names and ids written by the functions above and by html_report;
// rename them together. Bars are blue unless they are inside the "functions" element, where they
// are orange like the host strips.
constexpr const char* kStyle =
    "body{font:14px/1.4 sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.6em;margin:0 0 .5em}h2{font-size:1.2em;margin:1.6em 0 .4em}"
    "table{border-collapse:collapse;margin:.4em 0}th,td{padding:2px 8px;border-bottom:1px solid #ddd;text-align:left}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}#run th{font-weight:normal;color:#555}"
    "tr.set td{font-weight:bold}p.note{color:#555}"
    "svg text{font:12px sans-serif;fill:#222}svg text.label{text-anchor:end}svg text.axis.end{text-anchor:end}"
    "rect.bar{fill:#3b6fb6}#functions rect.bar{fill:#d9822b}rect.lane{fill:#f1f1f1}"
    "path.device{fill:#3b6fb6}path.host{fill:#d9822b}line.tick{stroke:#bbb}";

}  // namespace

// Builds the whole page in memory, section by section. An empty section still gets its heading and
// a sentence that tells "switched off" from "nothing found", so the settings are looked at along
// with the data.
std::string html_report(const ReportData& data) {
  std::string out;
  out.reserve(1 << 16);
  // The policy lets the browser load nothing and run no script; only inline styles are allowed. A
  // script, image or font added to the page would be blocked until this line permits it.
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         "<title>Profile of ";
  append_html_text(out, program_invocation_short_name);
  appendf(out, " (%d)</title><style>", int(getpid()));
  out += kStyle;
  out += "</style></head><body>\n";
  header(out, data);

  out += "<h2>Top kernels by device time</h2>\n";
  if (data.kernels.empty()) {
    out += g_settings.device_timing ? "<p>No kernel was timed.</p>\n" : "<p>Device timing was off.</p>\n";
  } else {
    // These point into data.kernels, which stays unchanged while the page is built.
    std::vector<const DeviceRow*> rows;
    for (const DeviceRow& r : data.kernels) rows.push_back(&r);
    // Sorted here too, because the chart takes only the first kTopRows; device_table sorts its own
    // copy.
    std::stable_sort(rows.begin(), rows.end(), [](const DeviceRow* a, const DeviceRow* b) { return a->run.total > b->run.total; });
    std::vector<Bar> bars;
    for (std::size_t i = 0; i < rows.size() && i < kTopRows; ++i) {
      char note[96];
      std::snprintf(note, sizeof note, "; count %llu, mean %.3f, min %.3f, max %.3f", (unsigned long long)rows[i]->run.count,
                    rows[i]->run.mean() / 1e3, rows[i]->run.min / 1e3, rows[i]->run.max / 1e3);
      bars.push_back(Bar{rows[i]->name, rows[i]->run.total / 1e3, note});
    }
    bar_chart(out, "kernel-bars", "\u00b5s", bars);
    out += "<p class=\"note\">Execution is start to end on the device, wait is queued to start; microseconds.</p>\n";
    device_table(out, "kernels", "Kernel", rows);
  }

  out += "<h2>Top API functions by host time</h2>\n";
  if (data.functions.empty()) {
    out += g_settings.host_timing ? "<p>No call was timed.</p>\n" : "<p>Host timing was off.</p>\n";
  } else {
    std::vector<Bar> bars;
    // Taken in the order of data.functions with no sort here, so the chart shows the top functions
    // only if that list comes sorted by falling total time.
    for (std::size_t i = 0; i < data.functions.size() && i < kTopRows; ++i) {
      const FunctionRow& f = data.functions[i];
      char note[64];
      std::snprintf(note, sizeof note, "; %llu call%s", (unsigned long long)f.calls, f.calls == 1 ? "" : "s");
      bars.push_back(Bar{std::string(kFunctionNames[f.slot]), f.total_us, note});
    }
    // This id is what gives the chart its orange bars in kStyle.
    out += "<div id=\"functions\">";
    bar_chart(out, "function-bars", "\u00b5s", bars);
    out += "</div>";
    appendf(out, "<p class=\"note\">%llu calls of %zu functions, %.3f ms in the API; microseconds.</p>\n",
            (unsigned long long)data.all_calls, data.functions.size(), data.all_total_us / 1000.0);
    out += "<table id=\"host\">";
    heading_row(out, {"Function", "Calls", "Total", "Mean", "Min", "Max", "Share"});
    for (const FunctionRow& f : data.functions) {
      row_start(out);
      name_cell(out, std::string(kFunctionNames[f.slot]));
      count_cell(out, f.calls);
      micros_cell(out, f.total_us);
      micros_cell(out, f.total_us / double(f.calls));
      micros_cell(out, f.min_us);
      micros_cell(out, f.max_us);
      // Share of the time of all calls: 25 of 200 microseconds reads 12.5%. A total of zero gives
      // 0.0% rather than a division by zero. The row is closed here as well.
      appendf(out, "<td class=\"n\">%.1f%%</td></tr>", data.all_total_us > 0 ? 100.0 * f.total_us / data.all_total_us : 0.0);
    }
    out += "</tbody></table>\n";
  }

  out += "<h2>Queues and threads over the run</h2>\n"
         "<p class=\"note\">Blue: a queue's device commands; orange: a host thread's time in API calls. "
         "Each column is the share of its slice of the run that was busy; the figure at the right, "
         "of the whole run.</p>\n";
  // Only a note: strips still runs, and draws the queues from their device records.
  if (!g_settings.timeline)
    out += "<p id=\"no-host-strips\">The timeline was off, so the host threads' API time is left out.</p>\n";
  strips(out, data);

  out += "<h2>Device commands by type</h2>\n";
  if (data.commands.empty()) {
    out += "<p>No device command was timed.</p>\n";
  } else {
    std::vector<const DeviceRow*> rows;
    for (const DeviceRow& r : data.commands) rows.push_back(&r);
    device_table(out, "commands", "Command", rows);
    out += "<p class=\"note\">Transfers are timed as commands; the device report keeps no byte counts, so no bandwidth is shown.</p>\n";
  }

  out += "<h2>Errors</h2>\n";
  if (!g_settings.timeline) {
    out += "<p>The timeline was off: failed calls are only in the log.</p>\n";
  } else if (data.errors.empty()) {
    out += "<p id=\"no-errors\">No kept call failed.</p>\n";
  } else {
    out += "<table id=\"errors\">";
    heading_row(out, {"Function", "Error", "Calls"});
    for (const ErrorRow& e : data.errors) {
      // Lent to error_name for this row only; name_cell has copied the text into the page before
      // it goes out of scope.
      char scratch[16];
      row_start(out);
      name_cell(out, std::string(kFunctionNames[e.slot]));
      name_cell(out, error_name(e.code, scratch));
      count_cell(out, e.count);
      out += "</tr>";
    }
    out += "</tbody></table>\n<p class=\"note\">Calls kept for the timeline that failed; each is also a log line.</p>\n";
  }

  out += "<h2>Leaks</h2>\n";
  if (!g_settings.leaks) {
    out += "<p>Leak tracking was off.</p>\n";
  } else if (data.leaks.empty()) {
    out += "<p id=\"no-leaks\">None: every object made was released.</p>\n";
  } else {
    // The total comes from data.leaked, while the rows below group objects by type and creator.
    appendf(out, "<p>%llu objects made and not released.</p><table id=\"leaks\">", (unsigned long long)data.leaked);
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
  out += "</body></html>\n";
  return out;
}

// Has the signature the table of report files asks for, and uses only the context's data. A failed
// write is not reported here: OutputFile keeps the error, and commit() returns false for it.
void write_html_report(OutputFile& out, const ReportContext& context) {
  std::string page = html_report(context.data);
  out.write(page.data(), page.size());
}

}  // namespace m3dtools
