// The profiler's settings, one field per control of profiler_controls.def,
// and the reading of one control's value from its property's text.
#pragma once

#include <cstddef>
#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// A property value's buffer, PROPERTY_VALUE_MAX of the platform's properties
// (checked where they are read), so that users of the settings need not
// include them.
inline constexpr std::size_t kPropertyValueMax = 92;

struct Settings {
#define PROFILER_CONTROL_BOOL bool
#define PROFILER_CONTROL_INT long long
#define PROFILER_CONTROL_TEXT char
#define PROFILER_CONTROL_SUFFIX_BOOL
#define PROFILER_CONTROL_SUFFIX_INT
#define PROFILER_CONTROL_SUFFIX_TEXT [kPropertyValueMax]
#define PROFILER_CONTROL(name, type, default_value, minimum, maximum, help) \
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

// A TEXT value this long fills the property buffer, so it may have been cut:
// it is refused, never taken for a different value.
inline constexpr std::size_t kTextRefusedLength = kPropertyValueMax - 1;

// Reads every control from its property, with the list's defaults; a value
// the list does not allow gets one log line, and the default stands.
Settings read_settings();

// The settings of this run; written before the shim tier can be selected
// (m3dtools_entry.cpp).
extern Settings g_settings;

// One row per control, in the list's order, for tables and messages.
enum class ControlType : std::uint8_t { BOOL, INT, TEXT };
struct ControlInfo {
  const char* name;
  const char* type;
  const char* default_value;
  const char* help;
  ControlType kind;
  long long minimum, maximum;  // what a BOOL or INT accepts
};
// The default as the documentation and the log show it: "(none)" for "".
const char* shown_default(const ControlInfo& control);
extern const ControlInfo kControls[];
extern const int kControlCount;

// What a property's text (`length` bytes, as the property read returned it)
// makes of a control: its value, or why the default stands. Depends on
// nothing else. A BOOL or INT is an optional '-' and decimal digits, with no
// other character, within the control's range; a BOOL is also one of the
// words of kx_switch_word.h (yes, no, true, false, on, off, in any case); a
// TEXT is any text shorter than kTextRefusedLength.
enum class Refusal : std::uint8_t { kNone, kNotANumber, kOutOfRange, kTooLong };
struct ParsedValue {
  Refusal refusal;
  long long number;  // a BOOL's or INT's value when not refused
};
ParsedValue parse_control(const ControlInfo& control, const char* text, std::size_t length);

}  // namespace m3dtools
#pragma GCC visibility pop
