// The profiler's own threads (the reader, the writer) start with every
// signal blocked, which they inherit: the kernel never chooses one of them
// for a signal sent to the process, so every signal stays the program's.
#pragma once

#include <pthread.h>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// Starts `run` on a thread of the profiler's own named `name`; 0, or the
// error pthread_create gave. The calling thread's mask is as it was.
int start_own_thread(pthread_t* thread, void* (*run)(void*), const char* name);

}  // namespace m3dtools
#pragma GCC visibility pop
