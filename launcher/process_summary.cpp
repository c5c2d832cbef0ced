/*
 * Turns one process's JSON summary into a ProcessSummary, accepting the file whole or not at all.
 * read_process_summary() loads the text under a size limit, parses it and takes the values one by
 * one through Fields. The top-level Fields and the nested ones for rows and dropped counters share
 * one error string, malformed: once it is set, further takes do nothing, so the long list of takes
 * needs no check after each. At the end that string decides whether the result is kept or reset.
 */
#include "process_summary.h"

#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>

#include "report_file.h"

namespace kxprof {

namespace {

using nlohmann::json;

// The fields of one JSON object, each checked as it is taken; the first
// that is missing or of the wrong kind is named in `error`, and every
// later take fails at once.
class Fields {
 public:
  // Keeps a reference to the object and the pointer to the error string, so both must outlive it.
  // The string must start empty for anything to be read.
  Fields(const json& object, std::string where, std::string* error)
      : object_(object), where_(std::move(where)), error_(error) {}

  // The error text is the only failure flag, so a failure in a nested Fields is seen by the outer
  // one as well.
  bool ok() const { return error_->empty(); }

  void count(const char* name, std::uint64_t* value) {
    if (const json* field = find(name)) {
      // The parser stores non-negative integers as unsigned, so 7 passes while -7 and 7.0 fail. On
      // failure *value is left as it was.
      if (field->is_number_unsigned()) *value = field->get<std::uint64_t>();
      else fail(name, "not a count (a non-negative integer)");
    }
  }
  void signed_count(const char* name, long long* value) {
    if (const json* field = find(name)) {
      // is_number_integer() is true for unsigned values too, so this branch takes just the
      // negative ones. The next takes 0 up to LLONG_MAX, and a larger value fails instead of
      // wrapping to a negative.
      if (field->is_number_integer() && !field->is_number_unsigned()) *value = field->get<long long>();
      else if (field->is_number_unsigned() && field->get<std::uint64_t>() <= std::uint64_t(LLONG_MAX))
        *value = (long long)field->get<std::uint64_t>();
      else fail(name, "not an integer");
    }
  }
  void time(const char* name, double* value) {
    if (const json* field = find(name)) {
      // Whole numbers are accepted too: 5 is read as 5.0.
      if (field->is_number() && std::isfinite(field->get<double>()) && field->get<double>() >= 0)
        *value = field->get<double>();
      else fail(name, "not a time (a non-negative number of microseconds)");
    }
  }
  void text(const char* name, std::string* value) {
    if (const json* field = find(name)) {
      if (field->is_string()) *value = field->get<std::string>();
      else fail(name, "not a string");
    }
  }
  void texts(const char* name, std::vector<std::string>* value) {
    if (const json* field = find(name)) {
      if (!field->is_array()) return fail(name, "not an array");
      for (const json& item : *field) {
        // Strings before a bad item have already been added; the reset at the end of
        // read_process_summary() discards them.
        if (!item.is_string()) return fail(name, "an array holding what is not a string");
        value->push_back(item.get<std::string>());
      }
    }
  }
  // An array of objects, each read by `row` with Fields of its own.
  template <typename Row, typename Read>
  void rows(const char* name, std::vector<Row>* value, Read read) {
    const json* field = find(name);
    if (!field) return;
    if (!field->is_array()) return fail(name, "not an array");
    std::size_t at = 0;
    for (const json& item : *field) {
      // For the third kernel this is "kernels[2].", so a bad field reads "kernels[2].count is
      // ...". The final dot is cut off when the item itself is at fault.
      const std::string where = where_ + name + "[" + std::to_string(at++) + "].";
      if (!item.is_object()) {
        *error_ = where.substr(0, where.size() - 1) + " is not an object";
        return;
      }
      Fields fields(item, where, error_);
      Row row;
      read(fields, row);
      // A row is added only once all its fields were read, and the first bad row ends the array.
      if (!ok()) return;
      value->push_back(std::move(row));
    }
  }
  // Null means either that the field is missing, now noted in the error, or that an earlier take
  // failed. A field whose value is JSON null is present and gives a pointer.
  const json* find(const char* name) {
    if (!ok()) return nullptr;
    auto it = object_.find(name);
    if (it == object_.end()) {
      *error_ = "no " + where_ + name;
      return nullptr;
    }
    return &*it;
  }
  // Overwrites the error, so it is called only after find() returned a field, when no earlier
  // failure is there to lose.
  void fail(const char* name, const char* why) { *error_ = where_ + name + " is " + why; }

 private:
  const json& object_;
  std::string where_;  // "" at the top, "kernels[2]." inside
  std::string* error_;
};

// A row of device commands: every one counted, the timed ones' time.
void read_commands(Fields& f, Timing& t) {
  f.count("count", &t.count);
  f.count("timed", &t.timed);
  f.count("untimed", &t.untimed);
  f.time("total_us", &t.total_us);
}

// The shape and transfer rows use read_commands() alone, so their min, max and wait times stay 0.
void read_device_row(Fields& f, NamedTiming& row) {
  f.text("name", &row.name);
  read_commands(f, row.timing);
  f.time("min_us", &row.timing.min_us);
  f.time("max_us", &row.timing.max_us);
  f.time("wait_us", &row.timing.wait_us);
}

}  // namespace

bool read_process_summary(const std::string& folder, ProcessSummary* out, std::string* error) {
  *out = ProcessSummary{};
  // Set before anything can fail, so the caller can tell which folder a failed result belongs to.
  out->folder = folder;
  error->clear();
  const std::string path = folder + "/summary.json";
  std::string text, why;
  switch (read_regular_file(path, kSummaryFileMax, &text, &why)) {
    case FileRead::kMissing: *error = path + ": missing"; return false;
    case FileRead::kRefused: *error = path + " is " + why + ": not read"; return false;
    case FileRead::kRead: break;
  }
  // The false turns off exceptions: bad JSON gives a discarded value, tested next.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    *error = path + ": malformed: not a JSON object";
    return false;
  }
  std::string malformed;
  Fields f(document, "", &malformed);
  std::uint64_t format = 0;
  f.count("format", &format);
  // Checked first, since the other fields are only known for format 1. Setting malformed directly
  // stops every later take; the ok() test keeps the message about a missing or wrongly typed
  // format from being replaced.
  if (f.ok() && format != 1) malformed = "format " + std::to_string(format) + ", not 1, which this kxprof reads";
  f.text("run_token", &out->run_token);
  f.signed_count("pid", &out->pid);
  f.texts("command_line", &out->command_line);
  f.text("ended", &out->ended);
  f.time("run_us", &out->run_us);
  f.time("api_us", &out->api_us);
  f.time("device_us", &out->device_us);
  f.count("calls", &out->calls);
  f.count("failed_calls", &out->failed_calls);
  f.count("commands", &out->commands);
  f.count("commands_timed", &out->commands_timed);
  f.count("commands_untimed", &out->commands_untimed);
  f.count("builds", &out->builds);
  f.count("failed_builds", &out->failed_builds);
  // The field must be present, but null is allowed and leaves the optional empty, meaning not
  // tracked. count() looks it up again to check its type.
  if (const json* alive = f.find("objects_alive"); alive && !alive->is_null()) {
    std::uint64_t count = 0;
    f.count("objects_alive", &count);
    out->objects_alive = count;
  }
  if (const json* dropped = f.find("dropped")) {
    if (!dropped->is_object()) {
      f.fail("dropped", "not an object");
    } else {
      // The counter names are not fixed, so each key found is taken, and a bad one is reported as
      // "dropped." and its name.
      Fields counters(*dropped, "dropped.", &malformed);
      for (const auto& [what, count] : dropped->items()) {
        std::uint64_t value = 0;
        counters.count(what.c_str(), &value);
        if (!counters.ok()) break;
        out->dropped.emplace_back(what, value);
      }
    }
  }
  f.texts("files", &out->files);
  // A function's calls are all timed on the host.
  f.rows("functions", &out->functions, [](Fields& r, NamedTiming& row) {
    // Fields must be taken from r, which holds this row; f would look in the top-level object.
    r.text("name", &row.name);
    r.count("count", &row.timing.count);
    r.count("failed", &row.failed);
    r.time("total_us", &row.timing.total_us);
    r.time("min_us", &row.timing.min_us);
    r.time("max_us", &row.timing.max_us);
    row.timing.timed = row.timing.count;
  });
  // These rows state their own timed and untimed counts, so the reader is used as it is for both
  // tables.
  f.rows("kernels", &out->kernels, read_device_row);
  f.rows("commands_by_type", &out->commands_by_type, read_device_row);
  f.rows("shapes", &out->shapes, [](Fields& r, ShapeTiming& row) {
    r.text("kernel", &row.kernel);
    r.text("global", &row.global);
    r.text("local", &row.local);
    r.text("offset", &row.offset);
    read_commands(r, row.timing);
  });
  f.rows("transfers", &out->transfers, [](Fields& r, TransferTiming& row) {
    r.text("command", &row.command);
    r.text("range", &row.range);
    r.count("bytes", &row.bytes);
    read_commands(r, row.timing);
  });
  f.rows("queues", &out->queues, [](Fields& r, QueueUse& row) {
    r.text("name", &row.name);
    r.count("commands", &row.commands);
    r.count("untimed", &row.untimed);
    r.time("busy_us", &row.busy_us);
    r.time("span_us", &row.span_us);
  });
  if (!malformed.empty()) {
    *error = path + ": malformed: " + malformed;
    // The reset clears the folder too, so it is copied first and put back. The caller then sees no
    // half-read figures.
    const std::string kept = out->folder;
    *out = ProcessSummary{};
    out->folder = kept;
    return false;
  }
  return true;
}

}  // namespace kxprof
