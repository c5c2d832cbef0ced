// Prints the profiler's controls as the documentation's Markdown table, from
// the same list the settings are expanded from.
#include <cstdio>

#include "profiler_settings.h"

using m3dtools::ControlType;

int main() {
  std::printf("| Property | Value | Default | What it does |\n|---|---|---|---|\n");
  for (int i = 0; i < m3dtools::kControlCount; ++i) {
    const m3dtools::ControlInfo& c = m3dtools::kControls[i];
    char value[64];
    if (c.kind == ControlType::BOOL) std::snprintf(value, sizeof value, "0 or 1");
    else if (c.kind == ControlType::INT) std::snprintf(value, sizeof value, "%lld to %lld", c.minimum, c.maximum);
    else std::snprintf(value, sizeof value, "text, up to %zu bytes", m3dtools::kTextRefusedLength - 1);
    std::printf("| `%s%s` | %s | %s | %s |\n", PROFILER_PROPERTY_PREFIX, c.name, value, m3dtools::shown_default(c),
                c.help);
  }
}
