// fork(): the library's own locks stay usable in the child. Before a fork
// every lock is taken, in the library's lock order (see kx_profiler.cpp), so
// that no other thread holds one at the moment of the copy; the parent then
// releases them, and the child, whose only thread is the forking one, makes
// them fresh. The driver's lock is the driver's to handle.
#include <pthread.h>

#include "kx_internal.h"

namespace {

void before_fork() {
  pthread_mutex_lock(&kx_profiler_mutex());
  pthread_mutex_lock(&g_globalMutex);
  pthread_rwlock_wrlock(&kx_symbol_service_lock());
  pthread_mutex_lock(&kx_table_switch_mutex());
}

void after_fork_in_parent() {
  pthread_mutex_unlock(&kx_table_switch_mutex());
  pthread_rwlock_unlock(&kx_symbol_service_lock());
  pthread_mutex_unlock(&g_globalMutex);
  pthread_mutex_unlock(&kx_profiler_mutex());
}

// A recursive mutex cannot be unlocked in the child (its owner's thread id
// is the parent's), so each lock is made anew.
void after_fork_in_child() {
  kx_table_switch_mutex() = PTHREAD_MUTEX_INITIALIZER;
  kx_symbol_service_lock() = PTHREAD_RWLOCK_INITIALIZER;
  pthread_mutex_t fresh = KX_RECURSIVE_MUTEX_INITIALIZER;
  g_globalMutex = fresh;
  kx_profiler_after_fork_in_child();
}

// At load, before any lock can be taken; removed again if the library is
// unloaded.
[[gnu::constructor]] void register_fork_handlers() {
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace
