/*
 * Turns the gathered run data into one JSON object, built in memory and handed to the output file
 * in a single write. The Json class appends to a string and places commas with one flag, so the
 * order of its calls decides whether the result is well formed. Object members go through key,
 * directly or by way of count, us and text; array elements need next first. The row helpers append
 * one element to an array that write_summary_json has already opened.
 */
#include "profiler_summary_json.h"

#include <cinttypes>
#include <cstdio>
#include <map>

#include "profiler_call_log.h"
#include "profiler_json.h"
#include "profiler_report_file.h"
#include "profiler_settings.h"
#include "profiler_state.h"

namespace m3dtools {

namespace {

// The file's text, built whole and written once: the program's names may
// be of any length, so no fixed buffer would do.
class Json {
 public:
  void raw(const char* text) { out_ += text; }
  // The string grows to the largest size the escaped text can take, json_string writes in place,
  // and the second resize trims to the length it returns. The pointer is taken after the first
  // resize, which may move the storage. No quotes are added here, so json_string has to supply
  // them.
  void string(const std::string& text) {
    const std::size_t at = out_.size();
    out_.resize(at + json_string_max(text.size()));
    out_.resize(at + json_string(out_.data() + at, text.data(), text.size()));
  }
  // `"key": ` after a comma unless first in its object.
  void key(const char* name) {
    // The name is written as it is, without escaping, so keys must be plain constants; text from
    // the program belongs in values, which go through string.
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += '"', out_ += name, out_ += "\": ";
  }
  void count(const char* name, std::uint64_t value) {
    key(name);
    // The largest 64-bit value has 20 digits, so it fits with its terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    out_ += text;
  }
  void us(const char* name, double value) {
    key(name);
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", value);
    out_ += text;
  }
  void text(const char* name, const std::string& value) {
    key(name);
    string(value);
  }
  // Objects and arrays: their first member takes no comma.
  void open(char bracket) { out_ += bracket, first_ = true; }
  // Clearing the flag marks the closed container as a member of the one around it. One flag
  // therefore serves any depth: key a, open and close an array, then key b gives "a": [], "b":
  // with the comma in place.
  void close(char bracket) { out_ += bracket, first_ = false; }
  // For array elements, which have no key. A value that follows key must not call it, or a comma
  // would land between the key and its value.
  void next() {
    if (!first_) out_ += ", ";
    first_ = false;
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
  bool first_ = true;
};

// A row with no timed command has no shortest time; 0 is written, and its "timed" count of 0 tells
// that apart from a measured zero.
double low_us(const Summary& s) { return s.count ? us_of_ns(double(s.min)) : 0.0; }

// A kernel's or command type's row: every command, the timed ones' times.
void device_row(Json& json, const DeviceRow& row) {
  json.next();
  json.open('{');
  json.text("name", row.name);
  json.count("count", row.count());
  json.count("timed", row.run.count);
  json.count("untimed", row.untimed);
  json.us("total_us", us_of_ns(double(row.run.total)));
  json.us("min_us", low_us(row.run));
  json.us("max_us", us_of_ns(double(row.run.max)));
  json.us("wait_us", us_of_ns(double(row.wait.total)));
  json.close('}');
}

// Rows for all sizes and rows by size range share this form and one array. "range" is "all" in the
// former, so a reader that adds up bytes must pick one kind or count transfers twice.
void transfer_row(Json& json, const TransferRow& row, bool by_size) {
  json.next();
  json.open('{');
  json.text("command", row.command);
  json.text("range", by_size ? size_range_name(row.range) : "all");
  json.count("count", row.count());
  json.count("timed", row.run.count);
  json.count("untimed", row.untimed);
  json.count("bytes", row.bytes);
  json.us("total_us", us_of_ns(double(row.run.total)));
  json.close('}');
}

}  // namespace

void write_summary_json(OutputFile& out, const ReportData& data, const char* ended,
                        const std::vector<std::string>& files) {
  Json json;
  json.open('{');
  json.count("format", 1);
  json.text("run_token", g_settings.run_token);
  json.count("pid", std::uint64_t(data.pid));
  json.key("command_line");
  json.open('[');
  // The comma operator keeps both calls in the loop's body; next has to come before the string.
  for (const std::string& argument : data.command_line) json.next(), json.string(argument);
  json.close(']');
  json.text("ended", ended);
  json.us("run_us", double(data.run_ns) / 1e3);
  json.us("api_us", data.all_total_us);
  json.us("device_us", us_of_ns(double(data.device_ns)));
  json.count("calls", data.all_calls);
  json.count("failed_calls", data.failed_calls);
  json.count("commands", data.commands_timed + data.commands_untimed);
  json.count("commands_timed", data.commands_timed);
  json.count("commands_untimed", data.commands_untimed);
  // Builds that found no room in the table are added, so the total can exceed the number of build
  // rows kept.
  json.count("builds", data.builds.size() + data.builds_not_kept);
  json.count("failed_builds", data.failed_builds);
  // Objects alive are known only where the leak report walks the table.
  if (g_settings.leaks) {
    json.count("objects_alive", data.leaked);
  } else {
    // null, unlike 0, says that nothing was counted. It needs key and raw, since count writes
    // numbers only.
    json.key("objects_alive");
    json.raw("null");
  }
  // Every counter, zero or not: a reader tells "none dropped" from "not said".
  json.key("dropped");
  json.open('{');
  json.count("host calls off the timeline (past timeline_events)", data.host_calls_past_limit);
  json.count("host calls off the timeline (their thread's ring full)", data.host_calls_no_room);
  json.count("trace events past its size limit", data.trace_dropped);
  json.count("commands without room for device times", data.commands_no_room);
  json.count("launches of shapes past the table's room", data.launches_of_shapes_not_kept);
  json.count("builds past the table's room", data.builds_not_kept);
  json.count("kernels past the table's room", data.kernel_facts_not_kept);
  json.count("failures past the table's room", data.errors_not_kept);
  json.count("objects not tracked", data.untracked);
  json.count("call log lines", call_log_lines_dropped());
  json.close('}');
  json.key("files");
  json.open('[');
  for (const std::string& name : files) json.next(), json.string(name);
  json.close(']');

  // A function can have several error rows, which are summed by slot: rows of 3 and 2 for one slot
  // give 5. Failures past the table's room have no row to add here and show up under "dropped".
  std::map<int, std::uint64_t> failed;  // by function
  for (const ErrorRow& row : data.errors) failed[row.slot] += row.count;
  json.key("functions");
  json.open('[');
  for (const FunctionRow& row : data.functions) {
    json.next();
    json.open('{');
    json.text("name", std::string(kFunctionNames[row.slot]));
    json.count("count", row.calls);
    // Looking before indexing keeps operator[] from inserting an entry for a function that had no
    // failures.
    json.count("failed", failed.count(row.slot) ? failed[row.slot] : 0);
    json.us("total_us", row.total_us);
    json.us("min_us", row.min_us);
    json.us("max_us", row.max_us);
    json.close('}');
  }
  json.close(']');
  json.key("kernels");
  json.open('[');
  for (const DeviceRow& row : data.kernels) device_row(json, row);
  json.close(']');
  json.key("commands_by_type");
  json.open('[');
  for (const DeviceRow& row : data.commands) device_row(json, row);
  json.close(']');
  json.key("shapes");
  json.open('[');
  // Written whatever the dispatch_shapes control says, unlike the table in the text report;
  // without rows the array is empty.
  for (const ShapeRow& row : data.shapes) {
    json.next();
    json.open('{');
    json.text("kernel", row.kernel);
    json.text("global", row.global);
    json.text("local", row.local);
    json.text("offset", row.offset);
    json.count("count", row.count());
    json.count("timed", row.run.count);
    json.count("untimed", row.untimed);
    json.us("total_us", us_of_ns(double(row.run.total)));
    json.close('}');
  }
  json.close(']');
  json.key("transfers");
  json.open('[');
  // Both loops fill the same array, and the comma flag carries over from the first to the second.
  for (const TransferRow& row : data.transfers) transfer_row(json, row, false);
  for (const TransferRow& row : data.transfer_sizes) transfer_row(json, row, true);
  json.close(']');
  json.key("queues");
  json.open('[');
  for (const QueueTrack& queue : data.queues) {
    json.next();
    json.open('{');
    json.text("name", queue.name);
    json.count("commands", queue.commands);
    json.count("untimed", queue.untimed);
    // No utilisation is written; a reader divides busy by span, and must allow for a span of 0.
    json.us("busy_us", us_of_ns(double(queue.busy_ns)));
    json.us("span_us", us_of_ns(double(queue.span_ns)));
    json.close('}');
  }
  json.close(']');
  json.close('}');
  json.raw("\n");
  out.write(json.text().data(), json.text().size());
}

}  // namespace m3dtools
