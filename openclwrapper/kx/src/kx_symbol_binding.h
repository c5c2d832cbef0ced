// Helpers of the binding code: the scope of g_globalMutex and the look-up of
// one name into one slot.
#pragma once

#include <dlfcn.h>

#include "kx_internal.h"

namespace kx_binding {

// Holds g_globalMutex for a scope; every path out releases it.
class GlobalMutexLock {
 public:
  GlobalMutexLock() { pthread_mutex_lock(&g_globalMutex); }
  ~GlobalMutexLock() { pthread_mutex_unlock(&g_globalMutex); }
  GlobalMutexLock(const GlobalMutexLock&) = delete;
  GlobalMutexLock& operator=(const GlobalMutexLock&) = delete;
};

// Looks `name` up into `slot`; a missing name leaves the slot as it was.
template <typename Function>
bool bind(void* library, const char* name, Function*& slot) {
  void* address = dlsym(library, name);
  if (!address) return false;
  slot = reinterpret_cast<Function*>(address);
  return true;
}

}  // namespace kx_binding
