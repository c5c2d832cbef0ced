// The launcher's command line: its own options, one option per profiler
// control (expanded from the controls list), the program and its arguments.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kxprof {

struct Options {
  std::string output_dir;                // the launcher's folder (each process has one inside it)
  std::string trace_file;                // driver-call tracing into this file
  std::vector<std::string> properties;   // "debug.cl.profiler.<name>=<value>", as chosen
  std::vector<std::string> compare;      // the two folders of the comparing form
  char** program = nullptr;              // the program and its arguments, null-terminated
  bool help = false;
};

// Reads the command line; returns -1 to go on, else the status to exit with
// (2 for a usage error, with a message printed).
int parse_options(int argc, char** argv, Options* options);

void print_help(std::FILE* out);

}  // namespace kxprof
