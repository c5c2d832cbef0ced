#include "profiler_settings.h"

#include <cstdlib>
#include <cstring>

#include "cutils/properties.h"

namespace m3dtools {

#define PROFILER_STRING(x) #x
const ControlInfo kControls[] = {
#define PROFILER_CONTROL(name, type, default_value, help) {#name, #type, PROFILER_STRING(default_value), help},
#include "profiler_controls.def"
};
const int kControlCount = int(sizeof kControls / sizeof kControls[0]);

namespace {

void read_control(const char* name, bool* value, bool default_value) {
  char text[PROPERTY_VALUE_MAX];
  char key[128] = PROFILER_PROPERTY_PREFIX;
  std::strncat(key, name, sizeof key - std::strlen(key) - 1);
  property_get(key, text, default_value ? "1" : "0");
  *value = std::atoll(text) != 0;
}

void read_control(const char* name, long long* value, long long default_value) {
  char text[PROPERTY_VALUE_MAX];
  char key[128] = PROFILER_PROPERTY_PREFIX;
  std::strncat(key, name, sizeof key - std::strlen(key) - 1);
  if (property_get(key, text, "") > 0) {
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && parsed >= 0) {
      *value = parsed;
      return;
    }
  }
  *value = default_value;
}

void read_control(const char* name, char (*value)[92], const char* default_value) {
  char key[128] = PROFILER_PROPERTY_PREFIX;
  std::strncat(key, name, sizeof key - std::strlen(key) - 1);
  property_get(key, *value, default_value);
}

}  // namespace

Settings read_settings() {
  Settings settings{};
#define PROFILER_CONTROL(name, type, default_value, help) read_control(#name, &settings.name, default_value);
#include "profiler_controls.def"
  return settings;
}

}  // namespace m3dtools
