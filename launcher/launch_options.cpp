// Options of the launcher. The profiler's controls come from their one list
// (kControls): a control named host_timing is the option --host-timing and
// sets the property debug.cl.profiler.host_timing, so a control added to the
// list is an option without any change here.
#include "launch_options.h"

#include <cstdlib>
#include <cstring>

#include "profiler_settings.h"

namespace kxprof {

namespace {

std::string option_name(const char* control) {
  std::string name(control);
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

bool is_number(const std::string& text) {
  return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

int usage_error(const std::string& format, const std::string& what) {
  std::fprintf(stderr, "kxprof: ");
  std::fprintf(stderr, format.c_str(), what.c_str());
  std::fprintf(stderr, "\nkxprof: see kxprof --help\n");
  return 2;
}

// A signal given by number or by name (USR2, SIGUSR2); 0 when neither.
int signal_number(std::string text) {
  if (is_number(text)) return std::atoi(text.c_str());
  if (text.rfind("SIG", 0) == 0) text = text.substr(3);
  static const struct { const char* name; int number; } kSignals[] = {
      {"USR1", 10}, {"USR2", 12}, {"HUP", 1}, {"URG", 23}, {"WINCH", 28}};
  for (const auto& s : kSignals)
    if (text == s.name) return s.number;
  return 0;
}

// The value of control `info` from option text, checked as the profiler
// checks it, and without a comma (which would end the property list's entry).
int control_value(const m3dtools::ControlInfo& info, const std::string& value, Options* options) {
  const std::string option = "--" + option_name(info.name);
  switch (m3dtools::parse_control(info, value.c_str(), value.size()).refusal) {
    case m3dtools::Refusal::kNone:
      break;
    case m3dtools::Refusal::kNotANumber:
      return usage_error("%s takes a number", option);
    case m3dtools::Refusal::kOutOfRange:
      return usage_error("%s takes a number from " + std::to_string(info.minimum) + " to " +
                         std::to_string(info.maximum), option);
    case m3dtools::Refusal::kTooLong:
      return usage_error("%s takes a text shorter than " + std::to_string(m3dtools::kTextRefusedLength) +
                         " bytes", option);
  }
  if (value.find(',') != std::string::npos) return usage_error("%s takes no comma", option);
  options->properties.push_back(std::string(PROFILER_PROPERTY_PREFIX) + info.name + "=" + value);
  return -1;
}

// Prints `text` as an indented paragraph of at most 78 columns.
void print_wrapped(std::FILE* out, const std::string& text) {
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    if (!line.empty() && 14 + line.size() + 1 + word.size() > 78) {
      std::fprintf(out, "              %s\n", line.c_str());
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  if (!line.empty()) std::fprintf(out, "              %s\n", line.c_str());
}

}  // namespace

int parse_options(int argc, char** argv, Options* options) {
  int i = 1;
  // The value of an option: after '=' or the next argument.
  auto take_value = [&](const std::string& arg, std::size_t eq, std::string* value) {
    if (eq != std::string::npos) {
      *value = arg.substr(eq + 1);
      return true;
    }
    if (i + 1 >= argc) return false;
    *value = argv[++i];
    return true;
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help") {
      options->help = true;
      return -1;
    }
    if (arg == "--compare") {
      if (argc - i != 3) return usage_error("%s takes two report folders and nothing else", arg);
      options->compare = {argv[i + 1], argv[i + 2]};
      return -1;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::string value;
    if (name == "-o" || name == "--output") {
      if (!take_value(arg, eq, &value) || value.empty()) return usage_error("%s takes a folder", name);
      options->output_dir = value;
      continue;
    }
    if (name == "--trace") {
      if (!take_value(arg, eq, &value) || value.empty()) return usage_error("%s takes a file", name);
      options->trace_file = value;
      continue;
    }
    if (name == "--window") {
      int signal = eq == std::string::npos ? 12 : signal_number(arg.substr(eq + 1));
      if (signal <= 0 || signal >= 65) return usage_error("%s takes a signal, such as USR2 or 12", name);
      options->properties.push_back(PROFILER_PROPERTY_PREFIX "start_paused=1");
      options->properties.push_back(PROFILER_PROPERTY_PREFIX "window_signal=" + std::to_string(signal));
      continue;
    }
    const m3dtools::ControlInfo* control = nullptr;
    bool negated = false;
    for (int c = 0; c < m3dtools::kControlCount && !control; ++c) {
      const std::string option = "--" + option_name(m3dtools::kControls[c].name);
      const bool boolean = m3dtools::kControls[c].kind == m3dtools::ControlType::BOOL;
      if (name == option) control = &m3dtools::kControls[c];
      else if (boolean && eq == std::string::npos && name == "--no-" + option.substr(2))
        control = &m3dtools::kControls[c], negated = true;
    }
    if (!control) return usage_error("unknown option %s", arg);
    if (control->kind == m3dtools::ControlType::BOOL && eq == std::string::npos) value = negated ? "0" : "1";
    else if (!take_value(arg, eq, &value)) return usage_error("%s takes a value", name);
    if (int status = control_value(*control, value, options); status >= 0) return status;
  }
  if (i >= argc) return usage_error("%s", "no program to run");
  options->program = argv + i;
  return -1;
}

void print_help(std::FILE* out) {
  std::fprintf(out,
      "NAME\n"
      "       kxprof - run a program through the OpenCL stack with its profiler on\n"
      "\n"
      "SYNOPSIS\n"
      "       kxprof [options] [--] program [arguments...]\n"
      "       kxprof --compare before-folder after-folder\n"
      "\n"
      "DESCRIPTION\n"
      "       Runs program with this tree's libOpenCL.so.1 and vendor libraries, found\n"
      "       beside kxprof, and with the reference tools library profiling it. The\n"
      "       program needs no change: any program linked against an OpenCL loader\n"
      "       runs. Every profiled process of the run (the program and those it starts)\n"
      "       writes its reports to a folder of its own, <process>-<pid>, inside the\n"
      "       output folder. At the end kxprof lists those folders and prints a short\n"
      "       summary to standard error: the kernels that took the most device time\n"
      "       and the API functions that took the most host time, over all processes.\n"
      "\n"
      "       The environment is kept: an LD_LIBRARY_PATH comes after this tree's\n"
      "       library folder, and an OPENCLWRAPPER_PROPERTIES list after the settings\n"
      "       kxprof makes, which therefore win.\n"
      "\n"
      "       The second form compares two report folders (a process's folder, or an\n"
      "       output folder of kxprof, whose processes are added up): per kernel and\n"
      "       per API function, the count, mean and total of each, and the ratio of\n"
      "       the means (after / before).\n"
      "\n"
      "OPTIONS\n"
      "       -o, --output=FOLDER\n"
      "              The output folder, made if missing (default: kxprof-<pid> in the\n"
      "              current folder), which the control output_parent is set to. Its\n"
      "              path may take at most 90 bytes.\n"
      "\n"
      "       --trace=FILE\n"
      "              Trace every driver call into FILE, in the text format of systrace\n"
      "              (debug.dvk.trace_driver_calls=1 and the graphics trace tag).\n"
      "\n"
      "       --window[=SIGNAL]\n"
      "              Start with profiling off; each SIGNAL sent to a process (default\n"
      "              USR2, e.g. kill -USR2 <pid>) turns it on and off in turn. The same\n"
      "              as --start-paused --window-signal=SIGNAL.\n"
      "\n"
      "       -h, --help\n"
      "              Print this text.\n"
      "\n"
      "   Profiler controls\n"
      "       One option per control: --name=VALUE sets the property\n"
      "       debug.cl.profiler.<name>; a control that is 0 or 1 may also be given as\n"
      "       --name (1) or --no-name (0). Unset controls keep their defaults.\n");
  for (int c = 0; c < m3dtools::kControlCount; ++c) {
    const m3dtools::ControlInfo& info = m3dtools::kControls[c];
    if (std::strcmp(info.name, "output_parent") == 0) continue;  // the launcher's -o
    const std::string name = option_name(info.name);
    std::string range;
    if (info.kind == m3dtools::ControlType::BOOL) {
      std::fprintf(out, "\n       --%s[=0|1], --no-%s\n", name.c_str(), name.c_str());
    } else if (info.kind == m3dtools::ControlType::INT) {
      std::fprintf(out, "\n       --%s=NUMBER\n", name.c_str());
      range = ", from " + std::to_string(info.minimum) + " to " + std::to_string(info.maximum);
    } else {
      std::fprintf(out, "\n       --%s=TEXT\n", name.c_str());
    }
    print_wrapped(out, std::string(info.help) + " (default: " + m3dtools::shown_default(info) + range + ").");
  }
  std::fprintf(out,
      "\n"
      "ENVIRONMENT\n"
      "       kxprof sets LD_LIBRARY_PATH (this tree's library folder first),\n"
      "       OPENCLWRAPPER_VENDOR_ROOT (this tree's vendor root),\n"
      "       OPENCLWRAPPER_PROPERTIES (its settings first, then the list it was given)\n"
      "       and with --trace OPENCLWRAPPER_TRACE_MARKER; it removes\n"
      "       VIREON_PROFILER_ENABLE_OPENCL, which could cancel the profiler's setting.\n"
      "       Set-id programs ignore all of these and run unprofiled.\n"
      "\n"
      "EXIT STATUS\n"
      "       The program's exit status; when a signal n ended it, kxprof ends by the\n"
      "       same signal (a shell reports 128 + n), leaving no core file of its own;\n"
      "       127 when the program cannot be found, 126 when it cannot be\n"
      "       run; 2 for a usage error; 1 when kxprof itself cannot go on. The\n"
      "       comparing form exits with 0, or 1 when a folder holds no reports.\n"
      "\n"
      "FILES\n"
      "       <output folder>/<process>-<pid>/host_timing.txt, device_timing.txt,\n"
      "       leaks.txt, report.html and the trace, trace.pftrace (timeline.json\n"
      "       with --timeline-json), as the profiler's controls choose.\n"
      "\n"
      "EXAMPLES\n"
      "       kxprof ./saxpy 100000\n"
      "       kxprof -o before --no-timeline ./app; kxprof -o after --no-timeline ./app\n"
      "       kxprof --compare before after\n"
      "       kxprof --trace=calls.trace --call-log ./app --its-own-option\n");
}

}  // namespace kxprof
