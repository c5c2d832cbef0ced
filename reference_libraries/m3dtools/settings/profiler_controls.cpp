// The table of the controls and the reading of one value: nothing here
// depends on the rest of the profiler, so the documentation's table and the
// fuzz target use it as the library does.
#include <cstring>

#include "kx_switch_word.h"
#include "profiler_settings.h"

namespace m3dtools {

#define PROFILER_STRING(x) #x
const ControlInfo kControls[] = {
#define PROFILER_CONTROL(name, type, default_value, minimum, maximum, help) \
  {#name, #type, PROFILER_STRING(default_value), help, ControlType::type, minimum, maximum},
#include "profiler_controls.def"
};
const int kControlCount = int(sizeof kControls / sizeof kControls[0]);

namespace {
// Past this many, digits are still read but no longer added up: every range
// of the list lies within it, and ten times it does not overflow.
constexpr unsigned long long kLargestMagnitude = 1000000000000000000ull;
#define PROFILER_CONTROL(name, type, default_value, minimum, maximum, help) \
  static_assert((minimum) <= (maximum) && (maximum) <= (long long)kLargestMagnitude && \
                    -(long long)kLargestMagnitude <= (minimum), \
                "the range of " #name);
#include "profiler_controls.def"
}  // namespace

const char* shown_default(const ControlInfo& control) {
  return std::strcmp(control.default_value, "\"\"") == 0 ? "(none)" : control.default_value;
}

ParsedValue parse_control(const ControlInfo& control, const char* text, std::size_t length) {
  if (control.kind == ControlType::TEXT) return {length >= kTextRefusedLength ? Refusal::kTooLong : Refusal::kNone, 0};
  if (control.kind == ControlType::BOOL) {
    if (int on = kx_switch_word(text, length); on >= 0) return {Refusal::kNone, on};
  }
  std::size_t at = 0;
  bool negative = length > 0 && text[0] == '-';
  at += negative;
  if (at == length) return {Refusal::kNotANumber, 0};
  // Digits only, every one read, so that "99999999999999999999x" is not a
  // number rather than out of range.
  unsigned long long magnitude = 0;
  bool beyond = false;
  for (; at < length; ++at) {
    char c = text[at];
    if (c < '0' || c > '9') return {Refusal::kNotANumber, 0};
    if (!beyond) {
      magnitude = magnitude * 10 + unsigned(c - '0');
      beyond = magnitude > kLargestMagnitude;
    }
  }
  if (beyond) return {Refusal::kOutOfRange, 0};
  long long value = negative ? -(long long)magnitude : (long long)magnitude;
  if (value < control.minimum || value > control.maximum) return {Refusal::kOutOfRange, 0};
  return {Refusal::kNone, value};
}

}  // namespace m3dtools
