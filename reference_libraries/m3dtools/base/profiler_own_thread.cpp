/*
 * Starts a thread under a signal mask set just for its creation.
 */
#include "profiler_own_thread.h"

#include <signal.h>

namespace m3dtools {

int start_own_thread(pthread_t* thread, void* (*run)(void*), const char* name) {
  sigset_t all, before;
  sigfillset(&all);
  // Blocked before pthread_create, as the new thread copies its creator's mask; blocking inside
  // `run` would leave a gap.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  int failed = pthread_create(thread, nullptr, run, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!failed) pthread_setname_np(*thread, name);
  return failed;
}

}  // namespace m3dtools
