// kxprof: profiles any program in one command (see print_help), or compares
// two report folders.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "comparison_text.h"
#include "launch_environment.h"
#include "launch_help.h"
#include "launch_options.h"
#include "launcher_layout.h"
#include "output_folder.h"
#include "program_run.h"
#include "report_summary.h"
#include "run_folders.h"
#include "run_outcome.h"
#include "signal_names.h"

namespace {

// Says the program's pid, where its reports go and, with a window signal,
// how to open and close the window.
void announce(const kxprof::Options& options, pid_t program, const std::string& folder, bool one_folder) {
  std::fprintf(stderr, "kxprof: %s runs as pid %d; reports in %s%s\n", options.program[0], int(program), folder.c_str(),
               one_folder ? "" : "/<process>-<pid>");
  // Unset or "0" means no window signal, so there is nothing more to say. Otherwise the value must
  // be a number, as std::stoi throws on other text.
  const std::string window = options.control("window_signal");
  if (window.empty() || window == "0") return;
  const std::string name = kxprof::signal_name(std::stoi(window));
  std::fprintf(stderr,
               "kxprof: profiling starts %s; each SIG%s turns it %s: kill -%s %d (or kill -%s %d, kxprof, "
               "which passes it on)\n",
               options.control("start_paused") == "1" ? "paused" : "on", name.c_str(),
               options.control("start_paused") == "1" ? "on and off" : "off and on", name.c_str(), int(program),
               name.c_str(), int(getpid()));
}

}  // namespace

int main(int argc, char** argv) {
  kxprof::Options options;
  // A status of 0 or more ends the launcher with that status; a negative one means go on.
  if (int status = kxprof::parse_options(argc, argv, &options); status >= 0) return status;
  if (options.help) {
    kxprof::print_help(stdout);
    return 0;
  }
  if (options.version) {
    kxprof::print_version(stdout);
    return 0;
  }
  // Comparing returns before the layout is looked for, so it doesn't depend on finding the
  // profiler's libraries. A limit of 0 asks for all rows.
  if (!options.compare.empty())
    return kxprof::compare_folders(stdout, options.compare[0], options.compare[1],
                                   options.compare_all ? 0 : kxprof::kComparedRowsShown, options.compare_html);

  kxprof::Layout layout;
  if (!kxprof::find_layout(&layout)) return 1;
  // Everything is checked before anything is made or run.
  const bool one_folder = !options.output_dir.empty();
  // output_dir wins over output, and without either the folder is named after the launcher's pid,
  // such as "kxprof-4321" in the current folder.
  const std::string wanted = kxprof::absolute_path(one_folder                ? options.output_dir
                                                   : !options.output.empty() ? options.output
                                                                             : "kxprof-" + std::to_string(getpid()));
  // Asked before start_trace_file, which empties an existing file: a refused folder must not cost
  // the user an old trace.
  if (const std::string why = kxprof::OutputFolder::refusal(wanted); !why.empty()) {
    std::fprintf(stderr, "kxprof: the output folder %s cannot be used: %s\n", wanted.c_str(), why.c_str());
    return 1;
  }
  kxprof::Destination destination;
  destination.one_folder = one_folder;
  if (!options.trace_file.empty()) {
    destination.trace_file = kxprof::absolute_path(options.trace_file);
    // start_trace_file has already printed the reason when it returns false.
    if (!kxprof::start_trace_file(destination.trace_file)) return 1;
  }
  kxprof::OutputFolder folder;
  kxprof::ProfilerPath profiler_path;
  // The order matters: profiler_path is made from folder.real(), so it is tried only once the
  // folder has been made.
  if (!folder.make(wanted) || !profiler_path.make(folder.real())) {
    folder.remove_unused();
    return 1;
  }
  // The program is given the path from profiler_path, while the launcher's own messages and its
  // search for reports use folder.real().
  destination.folder = profiler_path.path();
  destination.run_token = kxprof::make_run_token();
  // Changes the launcher's own environment, so it has to come before start_program for the program
  // to inherit it.
  kxprof::prepare_environment(layout, options, destination);

  kxprof::RunOutcome run;
  run.program = options.program[0];
  for (char** word = options.program; *word; ++word) run.command_line.push_back(*word);
  run.run_token = destination.run_token;
  run.folder = folder.real();
  run.one_folder = one_folder;
  run.report_interval = options.control("report_interval");
  // Without a positive pid there is nothing to wait for, and run.end stays as start_program left
  // it; the clean-up and the outcome below still follow.
  const pid_t program = kxprof::start_program(options.program, &run.end);
  if (program > 0) {
    run.pid = program;
    announce(options, program, folder.real(), one_folder);
    run.end = kxprof::wait_for_program(program, options.program[0]);
  }
  // Not before the wait is over: the running program was given this path for its reports.
  profiler_path.remove();
  // The token picks out this run's reports, as the folder may hold those of other runs.
  const std::vector<kxprof::RunFolder> folders = one_folder
                                                     ? kxprof::run_folder(folder.real(), destination.run_token)
                                                     : kxprof::run_folders_in(folder.real(), destination.run_token);
  kxprof::print_outcome(stderr, run, folders);
  // Comes after the search for reports and the printed outcome, which still need the folder.
  folder.remove_unused();
  // Must stay last, since it ends the launcher the way the program ended.
  kxprof::end_as_program(run.end);
}
