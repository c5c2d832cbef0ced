/*
 * Fills a Settings from the system properties, one property per control. read_settings() expands
 * the list into a read_control() call for each, overloaded on the field's type. Each call goes
 * through allowed_text(), which fetches the property, has parse_control() judge it and logs a
 * refusal; a null from it makes read_control() store the default.
 */
#include "profiler_settings.h"

#include <cstdio>
#include <cstring>

#include "cutils/properties.h"
#include "profiler_log.h"

namespace m3dtools {

static_assert(kPropertyValueMax == PROPERTY_VALUE_MAX);

namespace {

// The text as a log line shows it: bytes that are not printable ASCII as '?'.
void printable(const char* text, std::size_t length, char (&out)[PROPERTY_VALUE_MAX]) {
  // One byte is kept for the terminator, so a longer text is cut.
  std::size_t n = length < sizeof out - 1 ? length : sizeof out - 1;
  for (std::size_t i = 0; i < n; ++i) out[i] = text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
  out[n] = '\0';
}

// The property's text when it is set and the list allows it, else null (the
// default stands; a refusal is logged).
const char* allowed_text(const ControlInfo& control, char (&text)[PROPERTY_VALUE_MAX], long long* number) {
  char key[128];
  std::snprintf(key, sizeof key, "%s%s", PROFILER_PROPERTY_PREFIX, control.name);
  int length = property_get(key, text, "");
  // An unset property and an empty one both give length 0, so neither is logged.
  if (length <= 0) return nullptr;
  ParsedValue parsed = parse_control(control, text, std::size_t(length));
  *number = parsed.number;
  if (parsed.refusal == Refusal::kNone) return text;
  char shown[PROPERTY_VALUE_MAX];
  printable(text, std::size_t(length), shown);
  const char* kept = shown_default(control);
  switch (parsed.refusal) {
    case Refusal::kTooLong:
      M3D_LOG(kLogError,
              "%s: a value of %d bytes fills the property (at most %zu bytes are taken, since a longer "
              "one is cut): refused, kept %s",
              key, length, kTextRefusedLength - 1, kept);
      break;
    case Refusal::kNotANumber:
    case Refusal::kOutOfRange:
      // A BOOL gets the same message whether its text was no number or a number outside its range,
      // since the words it also takes are worth listing.
      if (control.kind == ControlType::BOOL) {
        M3D_LOG(kLogError, "%s=%s is neither on (1, yes, true, on) nor off (0, no, false, off): kept %s", key, shown,
                kept);
        break;
      }
      if (parsed.refusal == Refusal::kOutOfRange) {
        M3D_LOG(kLogError, "%s=%s is outside %lld to %lld: kept %s", key, shown, control.minimum, control.maximum,
                kept);
        break;
      }
      M3D_LOG(kLogError, "%s=%s is not a number from %lld to %lld: kept %s", key, shown, control.minimum,
              control.maximum, kept);
      break;
    default: break;
  }
  return nullptr;
}

// Any nonzero number counts as true.
void read_control(const ControlInfo& control, bool* value, bool default_value) {
  char text[PROPERTY_VALUE_MAX];
  long long number = 0;
  *value = allowed_text(control, text, &number) ? number != 0 : default_value;
}

void read_control(const ControlInfo& control, long long* value, long long default_value) {
  char text[PROPERTY_VALUE_MAX];
  long long number = 0;
  *value = allowed_text(control, text, &number) ? number : default_value;
}

void read_control(const ControlInfo& control, char (*value)[kPropertyValueMax], const char* default_value) {
  char text[PROPERTY_VALUE_MAX];
  long long number = 0;
  std::snprintf(*value, sizeof *value, "%s", allowed_text(control, text, &number) ? text : default_value);
}

}  // namespace

Settings read_settings() {
  Settings settings{};
  int index = 0;
// kControls is expanded from the same list in the same order, so counting up pairs each field with
// its own row. The row gives the name and range, while the default comes straight from the list,
// already of the field's type.
#define PROFILER_CONTROL(name, type, default_value, minimum, maximum, help) \
  read_control(kControls[index++], &settings.name, default_value);
#include "profiler_controls.def"
  return settings;
}

}  // namespace m3dtools
