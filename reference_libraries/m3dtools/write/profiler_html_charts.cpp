// The HTML report's charts, inline SVG: bars for the top kernels and
// functions, and per queue and host thread a strip of how busy it was over
// the run. Strips are binned (kBins per track whatever the number of
// commands, from the bins kept as the run went), so a run of a million
// commands gives a page of the same size as one of a thousand.
#include "profiler_html_charts.h"

#include <algorithm>

#include "profiler_html_text.h"

namespace m3dtools {

namespace {

constexpr int kBins = 1000;        // per strip: a pixel each
constexpr int kPlotWidth = kBins;  // pixels of the strips' time axis
constexpr int kStripHeight = 22;
constexpr std::size_t kLabelCharacters = 38;
constexpr std::size_t kMostStrips = 64;  // of queues, and of threads
constexpr std::size_t kIdleNamed = 16;   // idle queues named; the rest counted
constexpr double kBarWidth = 480;        // a bar chart's longest bar

void text(std::string& out, const std::string& value) { append_html_text(out, value.c_str()); }

// How busy a track was in each of kBins equal parts of the run (0 to 1),
// from the bins the writer kept as the run went.
class Strip {
 public:
  // Each kept bin that holds anything spread over the columns it covers:
  // a quiet track costs a few steps, whatever the run's length.
  Strip(std::int64_t run_ns, const BusyBins& kept) : busy_(kBins, 0.0) {
    const double column_ns = run_ns > 0 ? double(run_ns) / kBins : 1.0;
    const double width = double(kept.bin_ns());
    for (int b = kept.first(); b < kept.last(); ++b) {
      const double busy = double(kept.bin(b));
      if (busy <= 0) continue;
      const double from = b * width, to = (b + 1) * width;
      const int first = std::max(0, int(from / column_ns)), last = std::min(kBins - 1, int(to / column_ns));
      for (int c = first; c <= last; ++c) {
        const double low = std::max(from, c * column_ns), high = std::min(to, (c + 1) * column_ns);
        if (high <= low) continue;
        busy_[c] += busy * (high - low) / width / column_ns;
        first_ = std::min(first_, c), end_ = std::max(end_, c + 1);
      }
    }
  }
  // Filled columns as one path, neighbouring columns of one height merged,
  // in whole pixels (a column is one): only the columns that hold anything
  // are visited, and no number needs floating-point formatting.
  void draw(std::string& out, int y, const char* css_class) const {
    out += "<path class=\"";
    out += css_class;
    out += "\" d=\"";
    for (int b = first_; b < end_;) {
      const int h = height(busy_[b]);
      int e = b + 1;
      while (e < end_ && height(busy_[e]) == h) ++e;
      if (h > 0) {
        out += 'M', append_uint(out, unsigned(b)), out += ' ', append_uint(out, unsigned(y + kStripHeight - h));
        out += 'h', append_uint(out, unsigned(e - b)), out += 'v', append_uint(out, unsigned(h));
        out += "h-", append_uint(out, unsigned(e - b)), out += 'z';
      }
      b = e;
    }
    out += "\"/>";
  }

 private:
  // A column's height in pixels: at least one where anything ran.
  static int height(double busy) { return busy <= 0 ? 0 : std::max(1, int(std::min(1.0, busy) * kStripHeight + 0.5)); }
  std::vector<double> busy_;
  int first_ = kBins, end_ = 0;  // the columns that hold anything
};

}  // namespace

void bar_chart(std::string& out, const char* id, const std::vector<Bar>& bars) {
  // A table, not one drawing: the browser lays out the names and values, so
  // that however long they are, none is cut off at the chart's edge; the
  // bars alone are drawn, each scaled to the cell's width.
  double top = 0;
  for (const Bar& b : bars) top = std::max(top, b.value);
  appendf(out, "<table id=\"%s\" class=\"bars\"><tbody>", id);
  for (const Bar& b : bars) {
    double width = top > 0 ? kBarWidth * b.value / top : 0;
    if (b.value > 0 && width < 1) width = 1;  // every measured row shows
    const std::string value = duration_text(b.value);
    out += "<tr class=\"row\" title=\"";
    text(out, b.name);
    out += ": " + value;
    text(out, b.note);
    out += "\"><th class=\"label\">";
    append_html_text(out, b.name.c_str(), kLabelCharacters);
    appendf(out,
            "</th><td class=\"bar\"><svg viewBox=\"0 0 %.0f 16\" preserveAspectRatio=\"none\" role=\"img\">"
            "<rect class=\"bar\" x=\"0\" y=\"1\" width=\"%.2f\" height=\"14\" data-name=\"",
            kBarWidth, width);
    text(out, b.name);
    appendf(out, "\" data-value=\"%.3f\"/></svg></td><td class=\"value\">", b.value / 1e3);
    out += value;
    text(out, b.note);
    out += "</td></tr>";
  }
  out += "</tbody></table>\n";
}

void strips(std::string& out, const ReportData& data) {
  struct Track {
    std::string name;
    const char* css_class;
    Strip strip;
    // The figure beside it: a queue's utilisation (busy over the span of
    // its commands, as the utilisation table has it), a thread's share of
    // the run.
    double percent;
    const char* of_what;
  };
  // The busiest tracks of each kind, in their own order: a page of
  // thousands of strips would be neither small nor readable.
  auto busiest = [](std::size_t count, std::size_t most, auto busy_ns) {
    std::vector<std::size_t> chosen(count);
    for (std::size_t i = 0; i < count; ++i) chosen[i] = i;
    if (count <= most) return chosen;
    std::vector<double> busy(count);
    for (std::size_t i = 0; i < count; ++i) busy[i] = busy_ns(i);
    std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) { return busy[a] > busy[b]; });
    chosen.resize(most);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
  };
  // A queue none of whose commands has device times (each failed, was
  // still running at the end, or had no room) has nothing to draw: such
  // queues are named in one line, not drawn as empty strips.
  std::vector<const QueueTrack*> active, idle;
  for (const QueueTrack& q : data.queues) (q.busy_ns > 0 ? active : idle).push_back(&q);
  if (!idle.empty()) {
    appendf(out, "<p id=\"idle-queues\">%zu idle queue%s (commands, none with device times): ", idle.size(),
            idle.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < idle.size() && i < kIdleNamed; ++i) {
      if (i) out += ", ";
      text(out, idle[i]->name);
    }
    if (idle.size() > kIdleNamed) appendf(out, " and %zu more", idle.size() - kIdleNamed);
    out += ".</p>\n";
  }
  std::vector<Track> tracks;
  auto queues = busiest(active.size(), kMostStrips, [&](std::size_t i) { return double(active[i]->busy_ns); });
  for (std::size_t i : queues) {
    const QueueTrack& q = *active[i];
    tracks.push_back(Track{q.name, "device", Strip(data.run_ns, *q.bins), 100.0 * q.utilisation(), "of its span"});
  }
  const auto& strips = data.thread_strips;
  auto threads = busiest(strips.size(), kMostStrips, [&](std::size_t i) { return double(strips[i].busy_ns); });
  for (std::size_t i : threads)
    tracks.push_back(Track{"thread " + strips[i].name, "host", Strip(data.run_ns, *strips[i].bins),
                           data.run_ns > 0 ? 100.0 * double(strips[i].busy_ns) / double(data.run_ns) : 0.0,
                           "of the run"});
  if (queues.size() < active.size() || threads.size() < strips.size())
    appendf(out, "<p id=\"strips-left-out\">Only the busiest are shown: %zu of %zu queues, %zu of %zu threads.</p>\n",
            queues.size(), active.size(), threads.size(), strips.size());
  if (tracks.empty()) {
    out += "<p>No device command was timed and no host call kept.</p>\n";
    return;
  }
  // Whole pixels throughout, written as integers.
  const int label_width = 300, row = kStripHeight + 10, axis = 24;
  const int height = row * int(tracks.size()) + axis, width = label_width + kPlotWidth + 60;
  out += "<svg id=\"strips\" role=\"img\" width=\"";
  append_uint(out, unsigned(width)), out += "\" height=\"", append_uint(out, unsigned(height));
  out += "\" viewBox=\"0 0 ", append_uint(out, unsigned(width)), out += ' ', append_uint(out, unsigned(height)),
      out += "\">";
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const int y = row * int(i);
    std::string share;
    append_percent(share, std::min(100.0, t.percent));
    out += "<g class=\"track\"><title>";
    text(out, t.name);
    out += ": busy ", out += share, out += ' ', out += t.of_what;
    out += "</title><text class=\"label\" x=\"", append_uint(out, unsigned(label_width - 8));
    out += "\" y=\"", append_uint(out, unsigned(y + 16)), out += "\">";
    append_html_text(out, t.name.c_str(), kLabelCharacters);
    out += "</text><g transform=\"translate(", append_uint(out, unsigned(label_width));
    out += " 0)\"><rect class=\"lane\" x=\"0\" y=\"", append_uint(out, unsigned(y));
    out += "\" width=\"", append_uint(out, unsigned(kPlotWidth)), out += "\" height=\"",
        append_uint(out, unsigned(kStripHeight));
    out += "\"/>";
    t.strip.draw(out, y, t.css_class);
    out += "</g><text class=\"busy\" x=\"", append_uint(out, unsigned(label_width + kPlotWidth + 6));
    out += "\" y=\"", append_uint(out, unsigned(y + 16)), out += "\">", out += share, out += "</text></g>";
  }
  // The time axis, from the start of the run.
  const double y = row * double(tracks.size());
  for (int k = 0; k <= 4; ++k) {
    const double x = label_width + kPlotWidth * k / 4.0;
    appendf(out, "<line class=\"tick\" x1=\"%.1f\" y1=\"0\" x2=\"%.1f\" y2=\"%.1f\"/>", x, x, y + 4);
    appendf(out, "<text class=\"%s\" x=\"%.1f\" y=\"%.1f\">", k == 4 ? "axis end" : "axis", x, y + 18);
    append_duration(out, double(data.run_ns) * k / 4);
    out += "</text>";
  }
  out += "</svg>\n";
}

}  // namespace m3dtools
