// The one entry that writes every report.
#include "profiler_write_pass.h"
#include "profiler_reports.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "profiler_call_log.h"
#include "profiler_folder.h"
#include "profiler_html.h"
#include "profiler_log.h"
#include "profiler_log_summary.h"
#include "profiler_report_data.h"
#include "profiler_report_file.h"
#include "profiler_state.h"
#include "profiler_summary_json.h"
#include "profiler_text_reports.h"

namespace m3dtools {

namespace {

// One writer of the report files at a time (the final release, periodic
// reports, a stop signal's writer). A leaf lock: never held across a call
// into the API or the driver, only across the writing of the profiler's
// own files.
pthread_mutex_t reports_mutex = PTHREAD_MUTEX_INITIALIZER;

// Every report file, in the order written, with the control that asks for it.
struct ReportFile {
  const char* name;
  bool Settings::*enabled;
  void (*write)(OutputFile&, const ReportContext&);
};
const ReportFile kReportFiles[] = {
    {"host_timing.txt", &Settings::host_timing, write_host_report},
    {"device_timing.txt", &Settings::device_timing, write_device_report},
    {"leaks.txt", &Settings::leaks, write_leak_report},
    {"report.html", &Settings::html_report, write_html_report},
};

}  // namespace

// What the trace wrote so far, for every report to say.
static void add_trace_facts(ReportData& data) {
  if (const TraceWriter::Stats* trace = timeline_stats()) {
    data.trace_dropped = trace->dropped;
    data.trace_bytes = trace->bytes;
    data.trace_error = trace->error;
    data.trace_files = trace->first_file;
    if (trace->last_file[0] && std::strcmp(trace->last_file, trace->first_file) != 0)
      data.trace_files += std::string(", ") + trace->last_file;
  }
}

// The files this writing leaves in the folder, besides summary.json: the
// reports it wrote and what is written as the run goes.
static std::vector<std::string> files_kept(const std::vector<std::string>& reports, const ReportData& data,
                                           bool final_reports) {
  std::vector<std::string> files = reports;
  if (call_log_open()) files.push_back("calls.txt");
  if (!data.trace_error || !final_reports) {
    for (std::size_t at = 0; at < data.trace_files.size();) {
      std::size_t end = data.trace_files.find(", ", at);
      if (end == std::string::npos) end = data.trace_files.size();
      if (end > at) files.push_back(data.trace_files.substr(at, end - at));
      at = end + 2;
    }
  }
  return files;
}

// summary.json, after the others: it names the files this writing left.
static bool write_summary_file(int folder_fd, const char* folder, const ReportData& data, bool final_reports,
                               int stop_signal, const std::vector<std::string>& reports, int* error) {
  char ended[48] = "running";
  if (final_reports && stop_signal) {
    const char* name = sigabbrev_np(stop_signal);
    std::snprintf(ended, sizeof ended, "signal SIG%s", name ? name : "?");
  } else if (final_reports) {
    std::snprintf(ended, sizeof ended, "release");
  }
  OutputFile file(folder_fd, folder, "summary.json");
  if (file.is_open()) write_summary_json(file, data, ended, files_kept(reports, data, final_reports));
  const bool ok = file.commit();
  *error = file.error();
  return ok;
}

ReportsWritten write_reports(std::uint64_t end_ticks, bool final_reports, bool wait, int stop_signal) {
  // The call log first, so that the lines up to now are in their file when
  // the reports are.
  flush_call_logs();
  ReportsWritten result;
  bool any = false;
  for (const ReportFile& report : kReportFiles) any = any || g_settings.*report.enabled;
  if (!any) return result;
  if (wait ? pthread_mutex_lock(&reports_mutex) != 0 : pthread_mutex_trylock(&reports_mutex) != 0) {
    result.busy = true;
    return result;
  }
  const char* folder = "";
  int folder_fd = open_run_folder(&folder);
  ReportData data = folder_fd >= 0 ? gather_report_data(end_ticks) : ReportData{};
  add_trace_facts(data);
  char written[256] = "", not_written[1024] = "";
  char* w = written;
  char* nw = not_written;
  std::vector<std::string> reports;  // written, for summary.json
  for (const ReportFile& report : kReportFiles) {
    if (!(g_settings.*report.enabled)) continue;
    bool ok = false;
    if (folder_fd >= 0) {
      OutputFile file(folder_fd, folder, report.name);
      if (file.is_open()) report.write(file, ReportContext{data, final_reports && g_settings.log_tables});
      ok = file.commit();
      if (!ok) {
        append(&nw, not_written + sizeof not_written, nw == not_written ? "" : ", ");
        append(&nw, not_written + sizeof not_written, report.name);
        append(&nw, not_written + sizeof not_written, " (");
        append(&nw, not_written + sizeof not_written, std::strerror(file.error()));
        append(&nw, not_written + sizeof not_written, ")");
      }
    }
    if (ok) {
      append(&w, written + sizeof written, w == written ? "" : ", ");
      append(&w, written + sizeof written, report.name);
      reports.push_back(report.name);
    }
    ++(ok ? result.written : result.failed);
  }
  if (folder_fd >= 0) {
    int error = 0;
    if (write_summary_file(folder_fd, folder, data, final_reports, stop_signal, reports, &error)) {
      append(&w, written + sizeof written, w == written ? "" : ", ");
      append(&w, written + sizeof written, "summary.json");
      ++result.written;
    } else {
      append(&nw, not_written + sizeof not_written, nw == not_written ? "" : ", ");
      append(&nw, not_written + sizeof not_written, "summary.json (");
      append(&nw, not_written + sizeof not_written, std::strerror(error));
      append(&nw, not_written + sizeof not_written, ")");
      ++result.failed;
    }
  }
  if (folder_fd >= 0) close(folder_fd);
  if (call_log_open()) {
    append(&w, written + sizeof written, w == written ? "" : ", ");
    append(&w, written + sizeof written, "calls.txt");
  }
  // The trace, written as the run went. One that an error stopped (its name
  // taken, a failed write) is named with the error at the end, as a report
  // that failed is: what it kept is whole, but it is not the whole run.
  if (data.trace_error && final_reports && folder_fd >= 0) {
    const bool kept = !data.trace_files.empty();
    const char* name = kept ? data.trace_files.c_str() : g_settings.timeline_json ? "timeline.json" : "trace.pftrace";
    append(&nw, not_written + sizeof not_written, nw == not_written ? "" : ", ");
    append(&nw, not_written + sizeof not_written, name);
    append(&nw, not_written + sizeof not_written, kept ? " (cut short: " : " (");
    append(&nw, not_written + sizeof not_written, std::strerror(data.trace_error));
    append(&nw, not_written + sizeof not_written, ")");
    ++result.failed;
  } else if (!data.trace_files.empty()) {
    append(&w, written + sizeof written, w == written ? "" : ", ");
    append(&w, written + sizeof written, data.trace_files.c_str());
  }
  result.folder = folder;
  // The log gets a short summary at the end; the tables stay in the files.
  if (folder_fd >= 0 && final_reports) log_summary(data);
  if (folder_fd < 0) {
    if (final_reports) M3D_LOG(kLogError, "no reports written: no folder to write them to");
  } else if (!result.failed) {
    if (final_reports) M3D_LOG(kLogInfo, "reports written to %s: %s", folder, written);
  } else {
    M3D_LOG(kLogError, "reports in %s: written: %s; not written: %s", folder, written[0] ? written : "none",
            not_written);
  }
  pthread_mutex_unlock(&reports_mutex);
  return result;
}

}  // namespace m3dtools
