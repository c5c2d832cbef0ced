// The profiler's settings, one field per control of profiler_controls.def.
#pragma once

#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

struct Settings {
#define PROFILER_CONTROL_BOOL bool
#define PROFILER_CONTROL_INT long long
#define PROFILER_CONTROL_TEXT char
#define PROFILER_CONTROL_SUFFIX_BOOL
#define PROFILER_CONTROL_SUFFIX_INT
#define PROFILER_CONTROL_SUFFIX_TEXT [92]
#define PROFILER_CONTROL(name, type, default_value, help) \
  PROFILER_CONTROL_##type name PROFILER_CONTROL_SUFFIX_##type;
#include "profiler_controls.def"
#undef PROFILER_CONTROL_BOOL
#undef PROFILER_CONTROL_INT
#undef PROFILER_CONTROL_TEXT
#undef PROFILER_CONTROL_SUFFIX_BOOL
#undef PROFILER_CONTROL_SUFFIX_INT
#undef PROFILER_CONTROL_SUFFIX_TEXT
};

// The property that sets control `name`.
#define PROFILER_PROPERTY_PREFIX "debug.cl.profiler."

// Reads every control from its property, with the list's defaults.
Settings read_settings();

// One row per control, in the list's order, for tables and messages.
struct ControlInfo {
  const char* name;
  const char* type;
  const char* default_value;
  const char* help;
};
extern const ControlInfo kControls[];
extern const int kControlCount;

}  // namespace m3dtools
#pragma GCC visibility pop
