// The launcher's manual page (its --help, from which the package's man page
// is made) and its --version.
#pragma once

#include <cstdio>

namespace kxprof {

void print_help(std::FILE* out);
void print_version(std::FILE* out);

}  // namespace kxprof
