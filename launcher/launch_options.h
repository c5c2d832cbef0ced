// The launcher's command line: its own options, one option per profiler
// control (expanded from the controls list), the program and its arguments.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kxprof {

struct Options {
  std::string output;      // -o: the folder each process makes its own report folder in
  std::string output_dir;  // --output-dir: the one folder every process writes its reports to
  std::string trace_file;  // driver-call tracing into this file
  // The controls chosen, by name, each with its value as the profiler takes
  // it; in the order first given, a later option for the same control
  // replacing the value.
  std::vector<std::pair<std::string, std::string>> controls;
  std::vector<std::string> compare;  // the two folders of the comparing form
  bool compare_all = false;          // --all: every row of its tables
  std::string compare_html;          // --compare-html: its page's file
  char** program = nullptr;          // the program and its arguments, null-terminated
  bool help = false;
  bool version = false;

  // The value chosen for control `name`, or "" when no option chose one.
  std::string control(const std::string& name) const;
};

// Reads the command line; returns -1 to go on, else the status to exit with
// (2 for a usage error, with a message printed).
int parse_options(int argc, char** argv, Options* options);

}  // namespace kxprof
