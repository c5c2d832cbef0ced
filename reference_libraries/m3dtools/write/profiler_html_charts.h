// The HTML report's charts, appended to the page as inline SVG.
#pragma once

#include <string>
#include <vector>

#include "profiler_report_data.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// A horizontal bar chart (table#id.bars): one bar per row, its length
// proportional to its value, the value and `note` beside it. Each bar's
// rect carries its name and its value in microseconds (data-name,
// data-value), as the text reports have it.
struct Bar {
  std::string name;
  double value;      // nanoseconds
  std::string note;  // beside the value
};
void bar_chart(std::string& out, const char* id, const std::vector<Bar>& bars);

// svg#strips: per queue its device commands' busy time over the run, per
// host thread its time in API calls, on one axis; queues without a timed
// command named in one line (p#idle-queues) instead.
void strips(std::string& out, const ReportData& data);

}  // namespace m3dtools
#pragma GCC visibility pop
