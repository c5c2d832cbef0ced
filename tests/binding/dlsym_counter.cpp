#include "dlsym_counter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

std::optional<int> kx_test::lookups(const char*) { return std::nullopt; }

#else

namespace {

struct Count {
  char name[96];
  int count;
};
// Fixed storage: dlsym may be called before any constructor of this program.
Count counts[1024];
int used = 0;
pthread_mutex_t counts_mutex = PTHREAD_MUTEX_INITIALIZER;

Count* find(const char* name, bool add) {
  for (int i = 0; i < used; ++i)
    if (std::strcmp(counts[i].name, name) == 0) return &counts[i];
  if (!add || used == int(std::size(counts)) || std::strlen(name) >= sizeof counts[0].name) return nullptr;
  std::strcpy(counts[used].name, name);
  return &counts[used++];
}

}  // namespace

extern "C" void* dlsym(void* handle, const char* name) noexcept {
  using Dlsym = void* (*)(void*, const char*);
  static Dlsym real = reinterpret_cast<Dlsym>(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34"));
  pthread_mutex_lock(&counts_mutex);
  if (Count* c = find(name, true)) ++c->count;
  pthread_mutex_unlock(&counts_mutex);
  return real(handle, name);
}

std::optional<int> kx_test::lookups(const char* name) {
  pthread_mutex_lock(&counts_mutex);
  const Count* c = find(name, false);
  int n = c ? c->count : 0;
  pthread_mutex_unlock(&counts_mutex);
  return n;
}

#endif
