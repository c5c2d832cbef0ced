// fork(): the library's own locks stay usable in the child. Before a fork
// every lock is taken, so that no other thread holds one (halfway through
// what it guards) at the moment of the copy; the parent then releases them,
// and the child, whose only thread is the forking one, makes them usable.
// They are taken in the order they nest: g_profilerMutex (held across the
// tools library's start-up, which may run discovery), g_globalMutex (held
// only across binding-table stores), the symbol service's lock, the table
// switch lock (a leaf). The driver's lock is the driver's to handle: a
// driver that does registers its handlers after this library's (it is
// loaded later), so they run first and take the driver lock before ours, as
// every path of this library does.
#include <pthread.h>

#include "kx_internal.h"

namespace {

void before_fork() {
  pthread_mutex_lock(&openclwrapper::profiler_mutex());
  pthread_mutex_lock(&g_globalMutex);
  pthread_rwlock_wrlock(&openclwrapper::symbol_service_lock());
  pthread_mutex_lock(&openclwrapper::table_switch_mutex());
}

void after_fork_in_parent() {
  pthread_mutex_unlock(&openclwrapper::table_switch_mutex());
  pthread_rwlock_unlock(&openclwrapper::symbol_service_lock());
  pthread_mutex_unlock(&g_globalMutex);
  pthread_mutex_unlock(&openclwrapper::profiler_mutex());
}

void make_recursive(pthread_mutex_t& mutex) {
  pthread_mutexattr_t recursive;
  pthread_mutexattr_init(&recursive);
  pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &recursive);
  pthread_mutexattr_destroy(&recursive);
}

// Each lock is released as in the parent, which keeps the sanitizers' books
// right; a recursive mutex or a write lock refuses that release in the
// child (its owner is the parent's thread id), so those are then
// initialised anew.
void after_fork_in_child() {
  after_fork_in_parent();
  pthread_rwlock_init(&openclwrapper::symbol_service_lock(), nullptr);
  make_recursive(g_globalMutex);
  make_recursive(openclwrapper::profiler_mutex());
  openclwrapper::profiler_after_fork_in_child();
}

// At load, before any lock can be taken; removed again if the library is
// unloaded.
[[gnu::constructor]] void register_fork_handlers() {
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace
