// Prints the profiler's controls as the Markdown table of docs/profiler.md, from the
// same list the settings are expanded from.
#include <cstdio>

#include "profiler_settings.h"

namespace {
const char* type_text(const char* type) {
  if (type[0] == 'B') return "0 or 1";
  if (type[0] == 'I') return "number";
  return "text";
}
}  // namespace

int main() {
  std::printf("| Property | Value | Default | What it does |\n|---|---|---|---|\n");
#define PROFILER_STRING(x) #x
#define PROFILER_CONTROL(name, type, default_value, help)                                                  \
  std::printf("| `%s%s` | %s | %s | %s |\n", PROFILER_PROPERTY_PREFIX, #name, type_text(#type),               \
              PROFILER_STRING(default_value)[0] == '"' ? "(none)" : PROFILER_STRING(default_value), help);
#include "profiler_controls.def"
}
