// kxprof: profiles any program in one command (see print_help), or compares
// two report folders.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launch_environment.h"
#include "launch_options.h"
#include "launcher_layout.h"
#include "profiler_settings.h"
#include "program_run.h"
#include "report_summary.h"
#include "report_tables.h"
#include "signal_names.h"

namespace {

// The longest output folder the profiler's setting takes.
constexpr std::size_t kOutputPathMax = m3dtools::kTextRefusedLength - 1;

// Makes `folder` and its missing parents; its canonical path, or "".
std::string make_folder(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "kxprof: cannot make the output folder %s: %s\n", part.c_str(), std::strerror(errno));
      return "";
    }
    if (slash == std::string::npos) break;
  }
  char resolved[PATH_MAX];
  if (!realpath(folder.c_str(), resolved)) {
    std::fprintf(stderr, "kxprof: cannot find the output folder %s: %s\n", folder.c_str(), std::strerror(errno));
    return "";
  }
  return resolved;
}

// The value an option gave control `name`, or "".
std::string chosen(const kxprof::Options& options, const std::string& name) {
  const std::string key = PROFILER_PROPERTY_PREFIX + name + "=";
  std::string value;
  for (const std::string& property : options.properties)
    if (property.rfind(key, 0) == 0) value = property.substr(key.size());
  return value;
}

// Says the program's pid and, with a window signal, how to open and close
// the window.
void announce(const kxprof::Options& options, pid_t program) {
  std::fprintf(stderr, "kxprof: %s runs as pid %d\n", options.program[0], int(program));
  const std::string window = chosen(options, "window_signal");
  if (window.empty() || window == "0") return;
  const std::string name = kxprof::signal_name(std::stoi(window));
  const bool paused = chosen(options, "start_paused") == "1";
  std::fprintf(stderr, "kxprof: profiling starts %s; each SIG%s turns it %s: kill -%s %d (or kill -%s %d, kxprof, "
               "which passes it on)\n", paused ? "paused" : "on", name.c_str(), paused ? "on and off" : "off and on",
               name.c_str(), int(program), name.c_str(), int(getpid()));
}

}  // namespace

int main(int argc, char** argv) {
  kxprof::Options options;
  if (int status = kxprof::parse_options(argc, argv, &options); status >= 0) return status;
  if (options.help) {
    kxprof::print_help(stdout);
    return 0;
  }
  if (!options.compare.empty()) return kxprof::compare_folders(stdout, options.compare[0], options.compare[1]);

  kxprof::Layout layout;
  if (!kxprof::find_layout(&layout)) return 1;
  if (options.output_dir.empty()) options.output_dir = "kxprof-" + std::to_string(getpid());
  const std::string output_dir = make_folder(options.output_dir);
  if (output_dir.empty()) return 1;
  if (output_dir.size() > kOutputPathMax || output_dir.find(',') != std::string::npos) {
    std::fprintf(stderr, "kxprof: the output folder %s is too long for the profiler's setting (at most %zu bytes) "
                 "or holds a comma: choose another with -o\n", output_dir.c_str(), kOutputPathMax);
    return 1;
  }
  const std::vector<std::string> earlier = kxprof::process_folders(output_dir);
  if (!kxprof::prepare_environment(layout, options, output_dir)) return 1;

  kxprof::ProgramEnd end;
  const pid_t program = kxprof::start_program(options.program, &end);
  if (program > 0) {
    announce(options, program);
    end = kxprof::wait_for_program(program, options.program[0]);
  }

  std::vector<std::string> folders;
  for (const std::string& folder : kxprof::process_folders(output_dir))
    if (std::find(earlier.begin(), earlier.end(), folder) == earlier.end()) folders.push_back(folder);
  if (folders.empty())
    std::fprintf(stderr, "kxprof: no profiled process wrote reports to %s (the program made no OpenCL call?)\n",
                 output_dir.c_str());
  else
    kxprof::print_summary(stderr, folders);
  kxprof::end_as_program(end);
}
