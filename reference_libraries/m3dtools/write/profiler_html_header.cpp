/*
 * Writes the top of the HTML report: a heading with the program's name, a table of the run's
 * figures, a box of what was counted but not kept, and a folded table of the settings in force.
 * html_header runs these parts in page order, and they append to one string, so each must close
 * the tags it opens. Figures come from the gathered ReportData, while settings, the call plan and
 * the queue list are read from the profiler's global state. Names and values from the run go
 * through HTML escaping; the fixed ids, headings and notes are written as they are.
 */
#include "profiler_html_header.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "profiler_html_text.h"
#include "profiler_log.h"
#include "profiler_plan.h"
#include "profiler_queues.h"
#include "profiler_state.h"

namespace m3dtools {

namespace {

// A row of the run's table: a heading, then the value's markup.
void row(std::string& out, const char* id, const char* heading) {
  // Leaves the cell open, so the caller appends the value and then calls end_row. appendf formats
  // into 256 bytes and cuts what doesn't fit, so ids and headings must stay short, and text of
  // unknown length must not go through here.
  appendf(out, "<tr id=\"%s\"><th>%s</th><td>", id, heading);
}
void end_row(std::string& out) { out += "</td></tr>"; }
void count_row(std::string& out, const char* id, const char* heading, std::uint64_t count) {
  row(out, id, heading);
  appendf(out, "%llu", (unsigned long long)count);
  end_row(out);
}
void duration_row(std::string& out, const char* id, const char* heading, double ns, const char* note) {
  row(out, id, heading);
  append_duration(out, ns);
  appendf(out, " <span class=\"note\">%s</span>", note);
  end_row(out);
}

void run_table(std::string& out, const ReportData& data) {
  out += "<table id=\"run\"><tbody>";
  row(out, "run-command", "Command line");
  if (data.command_line.empty()) out += "<span class=\"note\">not readable</span>";
  else append_command_line(out, data.command_line);
  end_row(out);
  row(out, "run-pid", "Process id");
  appendf(out, "%d", int(data.pid));
  end_row(out);
  // Nanoseconds since the epoch, cut down to whole seconds: 1999999999 gives 1.
  time_t seconds = time_t(data.start_epoch_ns / 1000000000);
  tm utc{};
  // The "?" stays in the cell if the time can't be converted to a calendar date.
  char when[64] = "?";
  if (gmtime_r(&seconds, &utc)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  row(out, "run-started", "Started");
  out += when;
  end_row(out);
  duration_row(out, "run-time", "Run time", double(data.run_ns), "from the profiler's start to this report");
  // This total is kept in microseconds and duration_row takes nanoseconds: 2.5 becomes 2500 and
  // prints as 2.500 µs.
  duration_row(out, "run-api", "Time in the API", data.all_total_us * 1e3, "every thread's calls, added up");
  duration_row(out, "run-device", "Time on the device", double(data.device_ns),
               "the timed commands' execution, added up");
  count_row(out, "run-timed", "Commands timed", data.commands_timed);
  count_row(out, "run-untimed", "Commands not timed", data.commands_untimed);
  if (failures_counted()) {
    count_row(out, "run-failed-calls", "Failed calls", data.failed_calls);
  } else {
    row(out, "run-failed-calls", "Failed calls");
    out += "<span class=\"note\">not counted (" PROFILER_PROPERTY_PREFIX "errors=0 and " PROFILER_PROPERTY_PREFIX
           "timeline=0)</span>";
    end_row(out);
  }
  count_row(out, "run-failed-builds", "Failed builds", data.failed_builds);
  row(out, "run-alive", "Objects alive at the end");
  if (g_settings.leaks) {
    appendf(out, "%llu", (unsigned long long)data.leaked);
    if (data.untracked)
      appendf(out, " <span class=\"note\">and %llu not tracked</span>", (unsigned long long)data.untracked);
  } else {
    out += "<span class=\"note\">not tracked (" PROFILER_PROPERTY_PREFIX "leaks=0)</span>";
  }
  end_row(out);
  // Each device once, with its platform.
  std::vector<std::string> seen;
  // Queue numbers start at 1, so the last one equals queue_count() and the loop has to include it.
  for (std::uint32_t q = 1; q <= queue_count(); ++q) {
    const QueueInfo* info = queue_info(q);
    std::string device = std::string(info->platform_name) + " / " + info->device_name;
    // Two queues on one device give the same text and so one row; rows keep the order in which
    // devices first appear.
    if (std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
    seen.push_back(device);
    out += "<tr><th>Platform / device</th><td>";
    append_html_text(out, device.c_str());
    end_row(out);
  }
  if (seen.empty()) out += "<tr><th>Platform / device</th><td>no command queue was made while profiling</td></tr>";
  out += "</tbody></table>\n";
}

// What was counted and not kept: whether the figures below are whole.
void dropped(std::string& out, const ReportData& data) {
  // Collected before the box is opened, because the box's class depends on whether the list turned
  // out empty.
  std::string items;
  auto item = [&](std::uint64_t count, const char* what) {
    if (count) appendf(items, "<li>%llu %s</li>", (unsigned long long)count, what);
  };
  // The same count as the run-untimed row, so a single untimed command turns the box from whole to
  // partial.
  item(data.commands_untimed,
       "device commands counted without device times (failed, still running at the end, "
       "or without room on their way)");
  item(data.host_calls_past_limit, "host calls counted and left off the timeline (past timeline_events)");
  item(data.host_calls_no_room, "host calls counted and left off the timeline (their thread's ring was full)");
  item(data.launches_of_shapes_not_kept,
       "launches of dispatch shapes past the table's room (in their kernel's row only)");
  item(data.trace_dropped, "trace events left out past the trace's size limit");
  item(data.untracked, "objects not tracked (the object table was full)");
  item(data.errors_not_kept, "failed calls past the error table's room (counted, not in the errors table)");
  appendf(out, "<div id=\"dropped-box\" class=\"%s\"><h2>Dropped past limits</h2><ul id=\"dropped\">",
          items.empty() ? "whole" : "partial");
  out += items.empty() ? "<li>nothing</li>" : items;
  out += "</ul></div>\n";
}

// The controls in force, those set away from their defaults marked.
void controls(std::string& out) {
  out +=
      "<details><summary>Controls in force</summary><table id=\"controls\">"
      "<thead><tr><th>Property</th><th>Value</th><th>Default</th></tr></thead><tbody>";
  auto control = [&](const char* name, const char* default_text, const std::string& value) {
    // A string default arrives with its source quotes, which are taken off to compare and show it:
    // "abc" is 5 characters long, and 3 are copied from the second on.
    std::string given =
        default_text[0] == '"' ? std::string(default_text + 1, std::strlen(default_text) - 2) : default_text;
    // The comparison is of text, so a default must be spelled as value_text prints it, a bool as 1
    // or 0; otherwise an untouched control is marked as set.
    appendf(out, "<tr%s><td>%s%s</td><td>", value == given ? "" : " class=\"set\"", PROFILER_PROPERTY_PREFIX, name);
    append_html_text(out, value.c_str());
    out += "</td><td>";
    append_html_text(out, given.c_str());
    out += "</td></tr>";
  };
  auto value_text = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, bool>) return std::string(value ? "1" : "0");
    else if constexpr (std::is_same_v<T, long long>) return std::to_string(value);
    else return std::string(value);
  };
// A separate macro, so that a default which is itself a macro is expanded before it is quoted;
// #name below quotes the name as written.
#define PROFILER_STRING(x) #x
// Each entry of the included list becomes one control() call here, so a control added there gets
// its row without a change in this function.
#define PROFILER_CONTROL(name, type, default_value, ...) \
  control(#name, PROFILER_STRING(default_value), value_text(g_settings.name));
#include "profiler_controls.def"
#undef PROFILER_STRING
  out += "</tbody></table></details>\n";
}

}  // namespace

bool failures_counted() { return g_settings.errors || g_plan.every_call; }

void html_header(std::string& out, const ReportData& data) {
  out += "<h1>";
  append_html_text(out, program_invocation_short_name);
  out += "</h1>\n<div id=\"head\">";
  run_table(out, data);
  dropped(out, data);
  out += "</div>\n";
  controls(out);
}

}  // namespace m3dtools
