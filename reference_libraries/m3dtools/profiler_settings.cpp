/*
 * Reads the controls from system properties, using the list in profiler_controls.def twice: once
 * for the kControls table and once in read_settings for a call per control. The field's type picks
 * the read_control overload, which falls back on the listed default when the property is not set.
 */
#include "profiler_settings.h"

#include <cstdlib>

#include "cutils/properties.h"

namespace m3dtools {

#define PROFILER_STRING(x) #x
const ControlInfo kControls[] = {
#define PROFILER_CONTROL(name, type, default_value, help) {#name, #type, PROFILER_STRING(default_value), help},
#include "profiler_controls.def"
};
const int kControlCount = int(sizeof kControls / sizeof kControls[0]);

namespace {

// Each reads the property `key` ("debug.cl.profiler." and the control's name).
void read_control(const char* key, bool* value, bool default_value) {
  char text[PROPERTY_VALUE_MAX];
  property_get(key, text, default_value ? "1" : "0");
  *value = std::atoll(text) != 0;
}

void read_control(const char* key, long long* value, long long default_value) {
  char text[PROPERTY_VALUE_MAX];
  if (property_get(key, text, "") > 0) {
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    // The whole text must be a number of 0 or more: "12ms" or "-5" gives the default.
    if (end != text && *end == '\0' && parsed >= 0) {
      *value = parsed;
      return;
    }
  }
  *value = default_value;
}

// The 92 bytes match PROPERTY_VALUE_MAX, the most that property_get writes.
void read_control(const char* key, char (*value)[92], const char* default_value) {
  property_get(key, *value, default_value);
}

}  // namespace

Settings read_settings() {
  Settings settings{};
#define PROFILER_CONTROL(name, type, default_value, help) \
  read_control(PROFILER_PROPERTY_PREFIX #name, &settings.name, default_value);
#include "profiler_controls.def"
  return settings;
}

}  // namespace m3dtools
