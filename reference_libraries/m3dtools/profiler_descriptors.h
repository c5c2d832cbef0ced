// Descriptors the profiler opens. A program may run with its standard input,
// output or error closed (`app >&- 2>&-`): the lowest free number is then 0,
// 1 or 2, and a file of the profiler's there would get the program's output,
// or the log's lines. Every descriptor the tools library opens goes through
// here at once, before anything is written through it.
#pragma once

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// `fd`, or where it is 0 to 2, a close-on-exec copy at 3 or above (the low
// one closed); -1 with errno when there is no copy. A negative `fd` (a
// failed open) is passed on as it is, errno untouched.
int above_standard_streams(int fd);

}  // namespace m3dtools
#pragma GCC visibility pop
