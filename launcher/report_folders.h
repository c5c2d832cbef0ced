// Which folders are processes' report folders: the launcher's output
// folder holds one per process, and may be shared with other runs.
#pragma once

#include <string>
#include <vector>

namespace kxprof {

// `folder` holds a report file (a regular file at a report's name).
bool holds_reports(const std::string& folder);

// The folders directly inside `folder` (not through links), sorted by name.
std::vector<std::string> subfolders(const std::string& folder);

}  // namespace kxprof
