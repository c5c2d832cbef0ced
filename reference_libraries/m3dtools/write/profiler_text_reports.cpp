// The text reports: aligned tables, each written to its file and, at the
// end of a run with log_tables, line by line to the log, from the run's
// gathered data.
#include "profiler_text_reports.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "profiler_log.h"
#include "profiler_report_file.h"
#include "profiler_state.h"

namespace m3dtools {

namespace {

// A report: its lines go to the file and, at the end of a run with
// log_tables, to the log.
class Report {
 public:
  // Keeps a reference to the file, so a Report must not outlive it; the writers below make theirs
  // as a local.
  Report(OutputFile& out, const ReportContext& context) : out_(out), to_log_(context.to_log) {}
  // Formats one line without its newline, which is added here, and sends it to the file and
  // perhaps the log. Text past 510 characters is cut, so a caller that prints names or options of
  // any length cannot overrun the buffer.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    // vsnprintf returns the length wanted, not the length written, so it is clipped before it is
    // used as an index. A line of 700 characters gives 510: the newline replaces the terminator at
    // text[510] and 511 bytes go to the file. A formatting error counts as length 0 and leaves an
    // empty line.
    std::size_t size = n < 0 ? 0 : std::min(std::size_t(n), sizeof text - 2);
    text[size] = '\n';
    out_.write(text, size + 1);
    // The log takes a terminated string without the newline, so this must come after the write to
    // the file.
    text[size] = '\0';
    // Names in the line may hold a %, hence the "%s".
    if (to_log_) log_line(kLogInfo, __LINE__, "mclToolsRelease", "%s", text);
  }

 private:
  OutputFile& out_;
  bool to_log_;
};

}  // namespace

// Prints the functions in the order they were gathered. The mean divides by the row's calls, so a
// row is expected to have at least one; the share is guarded, as the total over all functions can
// be 0.
void write_host_report(OutputFile& out, const ReportContext& context) {
  const ReportData& data = context.data;
  Report report(out, context);
  report.line("Host timing: %llu calls of %zu functions, %.3f ms in the API (times in microseconds)",
              (unsigned long long)data.all_calls, data.functions.size(), data.all_total_us / 1000.0);
  // Widths here must match those of the row format below. Share is 7 wide: 6 for the number and 1
  // for the percent sign. Widths are minimums, so a longer name pushes its row to the right and is
  // not cut.
  report.line("%-42s %12s %16s %10s %10s %12s %7s", "Function", "Calls", "Total", "Mean", "Min", "Max", "Share");
  for (const FunctionRow& row : data.functions)
    report.line("%-42s %12llu %16.3f %10.3f %10.3f %12.3f %6.1f%%", kFunctionNames[row.slot].data(),
                (unsigned long long)row.calls, row.total_us, row.total_us / double(row.calls), row.min_us, row.max_us,
                data.all_total_us > 0 ? 100.0 * row.total_us / data.all_total_us : 0.0);
}

// Writes the device tables in a fixed order, with lambdas for the layouts used twice. Notes on
// what a table had no room for follow that table and appear only when their count is not zero.
void write_device_report(OutputFile& out, const ReportContext& context) {
  const ReportData& data = context.data;
  Report report(out, context);
  // Count is every command; the times are those of the timed ones, and
  // Untimed the rest (failed, still running when the run ended, or without
  // room on their way).
  auto mean = [](const Summary& s) { return s.count ? s.total / 1e3 / double(s.count) : 0.0; };
  // Without timed commands there is no minimum to show, so 0 is printed. Dividing by 1e3 as a
  // double keeps the fraction: 821 ns is 0.821.
  auto low = [](const Summary& s) { return s.count ? s.min / 1e3 : 0.0; };
  // Serves kernels and command types alike, as both are DeviceRow lists; only the title and the
  // first column's heading differ.
  auto table = [&](const char* title, const char* heading, const std::vector<DeviceRow>& rows) {
    report.line(
        "%s (execution: start to end; wait: queued to start; microseconds; untimed: counted without device "
        "times)",
        title);
    report.line("%-32s %10s %16s %12s %12s %12s %18s %14s %12s %14s %10s", heading, "Count", "Exec total", "Exec mean",
                "Exec min", "Exec max", "Wait total", "Wait mean", "Wait min", "Wait max", "Untimed");
    for (const DeviceRow& row : rows) {
      const Summary& run = row.run;
      const Summary& wait = row.wait;
      report.line("%-32s %10llu %16.3f %12.3f %12.3f %12.3f %18.3f %14.3f %12.3f %14.3f %10llu", row.name.c_str(),
                  (unsigned long long)row.count(), run.total / 1e3, mean(run), low(run), run.max / 1e3,
                  wait.total / 1e3, mean(wait), low(wait), wait.max / 1e3, (unsigned long long)row.untimed);
    }
  };
  table("Device timing by kernel", "Kernel", data.kernels);
  // The control governs the table alone; the note on launches without a shape row stands outside
  // this block and depends on its own count.
  if (g_settings.dispatch_shapes) {
    report.line(
        "Device timing by dispatch shape, per kernel (global size, local size, offset; none: no global size given, an "
        "empty launch; auto: the driver chose "
        "the local size; execution in microseconds)");
    report.line("%-32s %-16s %-12s %-12s %10s %16s %12s %12s %12s %10s", "Name", "Global", "Local", "Offset", "Count",
                "Exec total", "Exec mean", "Exec min", "Exec max", "Untimed");
    for (const ShapeRow& row : data.shapes)
      report.line("%-32s %-16s %-12s %-12s %10llu %16.3f %12.3f %12.3f %12.3f %10llu", row.kernel.c_str(),
                  row.global.c_str(), row.local.c_str(), row.offset.c_str(), (unsigned long long)row.count(),
                  row.run.total / 1e3, mean(row.run), low(row.run), row.run.max / 1e3, (unsigned long long)row.untimed);
  }
  if (data.launches_of_shapes_not_kept)
    report.line("%llu launches of shapes past the table's room are in their kernel's row only",
                (unsigned long long)data.launches_of_shapes_not_kept);
  table("Device timing by command type", "Command", data.commands);
  // With by_size false the range of a row is not read and "all" is printed. One byte per
  // nanosecond is one GB/s, so 4000000 bytes in 2000000 ns would show as 2.000.
  auto transfers = [&](const char* title, const std::vector<TransferRow>& rows, bool by_size) {
    report.line("%s (bytes as the program asked for them; bandwidth: bytes over execution time, GB/s)", title);
    report.line("%-24s %-22s %10s %20s %16s %10s %10s", "Command", "Size", "Count", "Bytes", "Exec total", "GB/s",
                "Untimed");
    // The range name's characters are used within the same call, because the string they come from
    // need not live beyond it.
    for (const TransferRow& row : rows)
      report.line("%-24s %-22s %10llu %20llu %16.3f %10.3f %10llu", row.command.c_str(),
                  by_size ? size_range_name(row.range).c_str() : "all", (unsigned long long)row.count(),
                  (unsigned long long)row.bytes, row.run.total / 1e3, row.gb_per_s(), (unsigned long long)row.untimed);
  };
  transfers("Device timing by transfer type", data.transfers, false);
  transfers("Device timing by transfer type and size", data.transfer_sizes, true);
  report.line(
      "Device timing by queue: utilisation (busy: time in which any of its commands ran; span: its first "
      "command's start to its last command's end; microseconds)");
  report.line("%-40s %10s %16s %16s %12s %10s", "Queue", "Commands", "Busy", "Span", "Utilisation", "Untimed");
  // utilisation() is a fraction, so 0.75 prints as 75.0%. By the definition in the title, commands
  // that overlap count once towards busy: one from 0 to 10 and one from 5 to 15 give 15, not 20.
  for (const QueueTrack& queue : data.queues)
    report.line("%-40s %10llu %16.3f %16.3f %11.1f%% %10llu", queue.name.c_str(), (unsigned long long)queue.commands,
                queue.busy_ns / 1e3, queue.span_ns / 1e3, 100.0 * queue.utilisation(),
                (unsigned long long)queue.untimed);
  report.line(
      "Program builds (the call's host time in microseconds; asynchronous: given a callback, the call may "
      "return before the build ends)");
  report.line("%-8s %-18s %-26s %12s %-5s %-40s %s", "Program", "Function", "Result", "Time", "Async", "Kernels",
              "Options");
  for (const BuildRow& b : data.builds) {
    // The name returned by error_name may point into this buffer, so it has to live until the row
    // is written.
    char scratch[16];
    // Options come last because they can be long and hold spaces: there they shift no other
    // column, and the quotes show where they begin. A build without kernel names gets "-" so that
    // its column is not blank.
    report.line("%-8u %-18s %-26s %12.3f %-5s %-40s \"%s\"", b.program, kFunctionNames[b.slot].data(),
                error_name(b.result, scratch), b.time_us, b.asynchronous ? "yes" : "no",
                b.kernels.empty() ? "-" : b.kernels.c_str(), b.options.c_str());
  }
  if (data.builds_not_kept)
    report.line("%llu builds past the table's room were not kept", (unsigned long long)data.builds_not_kept);
  report.line(
      "Kernels at their first launch (work-group size, preferred work-group size multiple, local and "
      "private memory in bytes)");
  report.line("%-32s %12s %12s %14s %14s", "Name", "Group size", "Multiple", "Local memory", "Private memory");
  for (const KernelFactsRow& k : data.kernel_facts)
    report.line("%-32s %12llu %12llu %14llu %14llu", k.name.c_str(), (unsigned long long)k.work_group_size,
                (unsigned long long)k.preferred_multiple, (unsigned long long)k.local_memory,
                (unsigned long long)k.private_memory);
  if (data.kernel_facts_not_kept)
    report.line("%llu kernels past the table's room were not described",
                (unsigned long long)data.kernel_facts_not_kept);
  // The number in brackets is just the part that had no room: 7 untimed commands of which 2 found
  // none print 7 first and 2 at the end.
  if (data.commands_untimed)
    report.line(
        "%llu commands without device times (failed, still running at the end, or without room on their "
        "way: %llu)",
        (unsigned long long)data.commands_untimed, (unsigned long long)data.commands_no_room);
}

// The total decides between the two forms, and the rows split it by object type and by the
// function that made the objects.
void write_leak_report(OutputFile& out, const ReportContext& context) {
  const ReportData& data = context.data;
  Report report(out, context);
  // The report is made at exit before the program's own static destructors
  // and later exit handlers, whose releases cannot reach the profiler: it
  // says what it saw, no more.
  if (!data.leaked) {
    report.line("Leaks: none alive when this report was made");
  } else {
    report.line("Leaks: %llu objects alive when this report was made", (unsigned long long)data.leaked);
    report.line("%-24s %-42s %8s", "Type", "Made by", "Count");
    for (const LeakRow& row : data.leaks)
      report.line("%-24s %-42s %8llu", row.type.c_str(), row.creator.c_str(), (unsigned long long)row.count);
  }
  // Printed in both cases, since an object listed as alive may still be released later.
  report.line("Releases made after this report (static destructors, later exit handlers) are not seen.");
  // Objects that were not tracked are in neither the total nor the rows, so "none alive" speaks
  // for the tracked ones only.
  if (data.untracked)
    report.line("%llu objects were not tracked (the table was full)", (unsigned long long)data.untracked);
}

}  // namespace m3dtools
