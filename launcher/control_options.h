// How a profiler control is spelt as a launcher option, and which controls
// the launcher sets itself.
#pragma once

#include <cstring>
#include <string>

namespace kxprof {

// host_timing is --host-timing.
inline std::string option_name(const char* control) {
  std::string name(control);
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

// output_parent is the launcher's -o, and run_token its mark on its own
// processes' folders: neither is an option of its own.
inline bool is_launchers_control(const char* control) {
  return std::strcmp(control, "output_parent") == 0 || std::strcmp(control, "run_token") == 0;
}

}  // namespace kxprof
