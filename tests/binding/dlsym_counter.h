// Counts the dlsym look-ups this process makes, by name, through an
// interposed dlsym in the test executable. Sanitizer runtimes resolve their
// own interceptors through dlsym, so there the counter is left out.
#pragma once

#include <optional>

namespace kx_test {

// How often `name` was looked up, or nothing when look-ups are not counted.
std::optional<int> lookups(const char* name);

}  // namespace kx_test
