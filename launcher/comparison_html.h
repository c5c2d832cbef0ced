// The comparison of two runs as a self-contained HTML page, and its
// writing.
#pragma once

#include <string>

#include "summary_comparison.h"

namespace kxprof {

// The page: the runs compared, the totals and every row of every table.
std::string comparison_page(const Comparison& c);

// Writes `text` to `path` whole or not at all: into a new temporary file
// beside it (O_EXCL, O_NOFOLLOW), then renamed over `path`. What is at
// `path` must be a regular file or nothing: a link, a FIFO or a folder
// there is left alone. False with `why` otherwise ("is a symbolic link:
// not replaced", "cannot be written: <the error>"). A file size limit
// makes a write fail, not the process end, when SIGXFSZ is ignored.
bool write_page(const std::string& path, const std::string& text, std::string* why);

}  // namespace kxprof
