#include "dlsym_counter.h"

#include <dlfcn.h>
#include <link.h>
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

using Dlsym = void* (*)(void*, const char*);

// An address of the dynamic section: some are relocated in place by the
// dynamic linker, some stay relative to the object's base.
const void* at(const dl_phdr_info* info, ElfW(Addr) value) {
  return reinterpret_cast<const void*>(value < info->dlpi_addr ? info->dlpi_addr + value : value);
}

// The dlsym that this one stands in front of, found by version: of the
// versions that the loaded objects define, the newest under which a "dlsym"
// is found next in the search order is the one a plain reference binds to.
// No version is spelled here, so the C library of any release serves.
Dlsym next_dlsym() {
  Dlsym found = nullptr;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const ElfW(Dyn)* dynamic = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        if (!dynamic) return 0;
        const char* strings = nullptr;
        const ElfW(Verdef)* definition = nullptr;
        ElfW(Xword) count = 0;
        for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
          if (d->d_tag == DT_STRTAB) strings = static_cast<const char*>(at(info, d->d_un.d_ptr));
          if (d->d_tag == DT_VERDEF) definition = static_cast<const ElfW(Verdef)*>(at(info, d->d_un.d_ptr));
          if (d->d_tag == DT_VERDEFNUM) count = d->d_un.d_val;
        }
        for (ElfW(Xword) i = 0; strings && definition && i < count; ++i) {
          const auto* aux =
              reinterpret_cast<const ElfW(Verdaux)*>(reinterpret_cast<const char*>(definition) + definition->vd_aux);
          if (!(definition->vd_flags & VER_FLG_BASE))
            if (void* candidate = dlvsym(RTLD_NEXT, "dlsym", strings + aux->vda_name))
              *static_cast<Dlsym*>(out) = reinterpret_cast<Dlsym>(candidate);
          if (!definition->vd_next) break;
          definition =
              reinterpret_cast<const ElfW(Verdef)*>(reinterpret_cast<const char*>(definition) + definition->vd_next);
        }
        return 0;
      },
      &found);
  return found;
}

}  // namespace

extern "C" void* dlsym(void* handle, const char* name) noexcept {
  static Dlsym real = next_dlsym();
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
