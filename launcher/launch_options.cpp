// Options of the launcher, read with getopt_long: long options may be
// shortened to any unambiguous prefix, and -oDIR, -o DIR, --output=DIR and
// --output DIR are one. The profiler's controls come from their one list
// (kControls): a control named host_timing is the option --host-timing and
// sets the property debug.cl.profiler.host_timing, so a control added to the
// list is an option without any change here.
#include "launch_options.h"

#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <deque>

#include "control_options.h"
#include "kx_switch_word.h"
#include "profiler_settings.h"
#include "signal_names.h"

namespace kxprof {

namespace {

// getopt_long's codes for the launcher's own options past the short ones,
// and for the controls: kControl + index sets one, kNegated + index clears a
// BOOL one.
enum : int {
  kTrace = 256,
  kWindow,
  kCompare,
  kCompareAll,
  kCompareHtml,
  kVersion,
  kQuiet,
  kControl = 1000,
  kNegated = 2000
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "kxprof: %s\nkxprof: see kxprof --help\n", message.c_str());
  return 2;
}

void set_control(Options* options, const std::string& name, const std::string& value) {
  for (auto& [chosen, kept] : options->controls)
    if (chosen == name) {
      kept = value;
      return;
    }
  options->controls.emplace_back(name, value);
}

// The value of control `info` from option text, checked as the profiler
// checks it, and without a comma (which would end the property list's entry).
int control_value(const m3dtools::ControlInfo& info, const char* given, Options* options) {
  const std::string option = "--" + option_name(info.name);
  std::string value = given;
  if (info.kind == m3dtools::ControlType::BOOL) {
    const int on = kx_switch_word(given, std::strlen(given));  // the profiler's own rule
    if (on < 0)
      return usage_error(option + " takes yes or no (also 1 or 0, true or false, on or off), not '" + value + "'");
    value = on ? "1" : "0";
  }
  if (std::strcmp(info.name, "window_signal") == 0) {
    const int signal = value == "0" ? 0 : signal_by_name(value);
    if (value != "0" && !is_window_signal(signal))
      return usage_error(option +
                         " takes USR1, USR2 or a real-time signal (RTMIN to RTMAX, such as RTMIN+1), "
                         "or 0 for none, not '" +
                         value + "'");
    value = std::to_string(signal);
  }
  switch (m3dtools::parse_control(info, value.c_str(), value.size()).refusal) {
    case m3dtools::Refusal::kNone: break;
    case m3dtools::Refusal::kNotANumber: return usage_error(option + " takes a number, not '" + value + "'");
    case m3dtools::Refusal::kOutOfRange:
      return usage_error(option + " takes a number from " + std::to_string(info.minimum) + " to " +
                         std::to_string(info.maximum) + ", not " + value);
    case m3dtools::Refusal::kTooLong:
      return usage_error(option + " takes a text shorter than " + std::to_string(m3dtools::kTextRefusedLength) +
                         " bytes");
  }
  if (value.find(',') != std::string::npos) return usage_error(option + " takes no comma");
  set_control(options, info.name, value);
  return -1;
}

}  // namespace

std::string Options::control(const std::string& name) const {
  for (const auto& [chosen, value] : controls)
    if (chosen == name) return value;
  return "";
}

int parse_options(int argc, char** argv, Options* options) {
  std::deque<std::string> names;  // the table's names, which must not move
  std::vector<option> table;
  auto add = [&](std::string name, int argument, int code) {
    names.push_back(std::move(name));
    table.push_back({names.back().c_str(), argument, nullptr, code});
  };
  add("output", required_argument, 'o');
  add("trace", required_argument, kTrace);
  add("window", optional_argument, kWindow);
  add("compare", no_argument, kCompare);
  add("all", no_argument, kCompareAll);
  add("compare-html", required_argument, kCompareHtml);
  add("quiet", no_argument, kQuiet);
  add("help", no_argument, 'h');
  add("version", no_argument, kVersion);
  for (int c = 0; c < m3dtools::kControlCount; ++c) {
    const m3dtools::ControlInfo& info = m3dtools::kControls[c];
    if (is_launchers_control(info.name)) {
      // output_parent is the launcher's -o; the run token is the launcher's own.
      if (std::strcmp(info.name, "output_parent") == 0) add(option_name(info.name), required_argument, 'o');
      continue;
    }
    const bool boolean = info.kind == m3dtools::ControlType::BOOL;
    add(option_name(info.name), boolean ? optional_argument : required_argument, kControl + c);
    if (boolean) add("no-" + option_name(info.name), no_argument, kNegated + c);
  }
  table.push_back({nullptr, 0, nullptr, 0});

  // getopt_long's own messages start with argv[0]: the launcher's name.
  std::vector<char*> args(argv, argv + argc);
  char self[] = "kxprof";
  args[0] = self;
  args.push_back(nullptr);
  optind = 1;
  opterr = 1;
  bool compare = false;
  // "+": the first operand ends the options, so the program's own options
  // are its own.
  for (int code; (code = getopt_long(argc, args.data(), "+hqo:", table.data(), nullptr)) != -1;) {
    if (code == '?' || code == ':') {  // getopt_long said why
      std::fprintf(stderr, "kxprof: see kxprof --help\n");
      return 2;
    }
    if (code == 'h') {
      options->help = true;
    } else if (code == kVersion) {
      options->version = true;
    } else if (code == 'q' || code == kQuiet) {
      set_control(options, "log_file", "1");  // the stack's log lines into each report folder's log.txt
    } else if (code == kCompare) {
      compare = true;
    } else if (code == kCompareAll) {
      options->compare_all = true;
    } else if (code == kCompareHtml) {
      if (!*optarg) return usage_error("--compare-html takes a file");
      options->compare_html = optarg;
    } else if (code == 'o') {
      if (!*optarg) return usage_error("-o takes a folder");
      options->output = optarg;
    } else if (code == kTrace) {
      if (!*optarg) return usage_error("--trace takes a file");
      options->trace_file = optarg;
    } else if (code == kWindow) {
      const int signal = optarg ? signal_by_name(optarg) : SIGUSR2;
      if (!is_window_signal(signal))
        return usage_error(
            "--window takes USR1, USR2 or a real-time signal (RTMIN to RTMAX, such as RTMIN+1), "
            "not '" +
            std::string(optarg ? optarg : "") + "'");
      set_control(options, "start_paused", "1");
      set_control(options, "window_signal", std::to_string(signal));
    } else if (code >= kNegated) {
      set_control(options, m3dtools::kControls[code - kNegated].name, "0");
    } else if (code >= kControl) {
      const m3dtools::ControlInfo& info = m3dtools::kControls[code - kControl];
      const char* value = optarg ? optarg : "1";  // a BOOL without a value is on
      if (std::strcmp(info.name, "output_dir") == 0) {
        if (!*value) return usage_error("--output-dir takes a folder");
        options->output_dir = value;  // the launcher's to pass on: any path the file system takes
        continue;
      }
      if (int status = control_value(info, value, options); status >= 0) return status;
    }
  }
  if (options->help || options->version) return -1;
  if (compare) {
    if (argc - optind != 2) return usage_error("--compare takes two report folders and nothing else");
    options->compare = {argv[optind], argv[optind + 1]};
    return -1;
  }
  if (options->compare_all || !options->compare_html.empty())
    return usage_error(std::string(options->compare_all ? "--all" : "--compare-html") + " goes with --compare");
  if (!options->output.empty() && !options->output_dir.empty())
    return usage_error(
        "-o and --output-dir exclude each other: -o gives each process a folder of its own in "
        "FOLDER, --output-dir sends every process's reports to one folder");
  if (optind >= argc) return usage_error("no program to run");
  options->program = argv + optind;
  return -1;
}

}  // namespace kxprof
