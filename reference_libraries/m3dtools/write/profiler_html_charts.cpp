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

constexpr int kBins = 1000;         // per strip: a pixel each
constexpr double kPlotWidth = 1000;  // pixels of the strips' time axis
constexpr int kStripHeight = 22;
constexpr std::size_t kLabelCharacters = 38;
constexpr std::size_t kMostStrips = 64;  // of queues, and of threads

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
        if (high > low) busy_[c] += busy * (high - low) / width / column_ns;
      }
    }
  }
  // Filled columns as one path, neighbouring bins of one height merged.
  void draw(std::string& out, double y, const char* css_class) const {
    appendf(out, "<path class=\"%s\" d=\"", css_class);
    const double bin_px = kPlotWidth / kBins;
    for (int b = 0; b < kBins;) {
      int h = height(busy_[b]);
      int e = b + 1;
      while (e < kBins && height(busy_[e]) == h) ++e;
      if (h > 0) appendf(out, "M%.1f %.1fh%.1fv%dh-%.1fz", b * bin_px, y + kStripHeight - h, (e - b) * bin_px, h, (e - b) * bin_px);
      b = e;
    }
    out += "\"/>";
  }

 private:
  // A column's height in pixels: at least one where anything ran.
  static int height(double busy) {
    return busy <= 0 ? 0 : std::max(1, int(std::min(1.0, busy) * kStripHeight + 0.5));
  }
  std::vector<double> busy_;
};

}  // namespace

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
    double width = top > 0 ? bar_width * b.value / top : 0;
    if (b.value > 0 && width < 1) width = 1;  // every measured row shows
    out += "<g class=\"row\"><title>";
    text(out, b.name);
    appendf(out, ": %.3f %s", b.value, unit_label);
    text(out, b.note);
    appendf(out, "</title><text class=\"label\" x=\"%.0f\" y=\"%.1f\">", label_width - 8, y + 15);
    append_html_text(out, b.name.c_str(), kLabelCharacters);
    appendf(out, "</text><rect class=\"bar\" x=\"%.0f\" y=\"%.1f\" width=\"%.2f\" height=\"%.0f\" data-name=\"", label_width,
            y + 3, width, row - 6);
    text(out, b.name);
    appendf(out, "\" data-value=\"%.3f\"/><text class=\"value\" x=\"%.2f\" y=\"%.1f\">%.3f %s", b.value,
            label_width + width + 6, y + 15, b.value, unit_label);
    text(out, b.note);
    out += "</text></g>";
  }
  out += "</svg>\n";
}

void strips(std::string& out, const ReportData& data) {
  struct Track {
    std::string name;
    const char* css_class;
    Strip strip;
    double busy_ns;  // a queue's: overlapping commands counted once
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
  std::vector<Track> tracks;
  auto queues = busiest(data.queues.size(), kMostStrips, [&](std::size_t i) { return double(data.queues[i].busy_ns); });
  for (std::size_t i : queues) {
    const QueueTrack& q = data.queues[i];
    tracks.push_back(Track{q.name, "device", Strip(data.run_ns, *q.bins), double(q.busy_ns)});
  }
  const auto& strips = data.thread_strips;
  auto threads = busiest(strips.size(), kMostStrips, [&](std::size_t i) { return double(strips[i].busy_ns); });
  for (std::size_t i : threads)
    tracks.push_back(Track{"thread " + strips[i].name, "host", Strip(data.run_ns, *strips[i].bins), double(strips[i].busy_ns)});
  if (queues.size() < data.queues.size() || threads.size() < strips.size())
    appendf(out, "<p id=\"strips-left-out\">Only the busiest are shown: %zu of %zu queues, %zu of %zu threads.</p>\n",
            queues.size(), data.queues.size(), threads.size(), strips.size());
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
    double share = data.run_ns > 0 ? std::min(100.0, 100.0 * t.busy_ns / double(data.run_ns)) : 0;
    appendf(out, "<g class=\"track\"><title>");
    text(out, t.name);
    appendf(out, ": busy %.1f%% of the run</title><text class=\"label\" x=\"%.0f\" y=\"%.1f\">", share, label_width - 8,
            y + 16);
    append_html_text(out, t.name.c_str(), kLabelCharacters);
    appendf(out, "</text><g transform=\"translate(%.0f 0)\"><rect class=\"lane\" x=\"0\" y=\"%.1f\" width=\"%.0f\" height=\"%d\"/>",
            label_width, y, kPlotWidth, kStripHeight);
    t.strip.draw(out, y, t.css_class);
    appendf(out, "</g><text class=\"busy\" x=\"%.0f\" y=\"%.1f\">%.1f%%</text></g>", label_width + kPlotWidth + 6, y + 16, share);
  }
  // The time axis, in milliseconds from the start of the run.
  double y = row * double(tracks.size());
  for (int k = 0; k <= 4; ++k) {
    double x = label_width + kPlotWidth * k / 4;
    appendf(out, "<line class=\"tick\" x1=\"%.1f\" y1=\"0\" x2=\"%.1f\" y2=\"%.1f\"/>", x, x, y + 4);
    appendf(out, "<text class=\"%s\" x=\"%.1f\" y=\"%.1f\">%.3f ms</text>", k == 4 ? "axis end" : "axis", x, y + 18,
            double(data.run_ns) / 1e6 * k / 4);
  }
  out += "</svg>\n";
}

}  // namespace m3dtools
