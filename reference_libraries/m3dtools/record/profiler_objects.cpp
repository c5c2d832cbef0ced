#include "profiler_objects.h"

#include <sys/mman.h>

namespace m3dtools {

ObjectEntry* g_objects = nullptr;
std::size_t g_object_capacity = 0;

namespace {

std::atomic<std::uint64_t> untracked{0};

// The entry of `key`; with `claim`, an empty entry is claimed for it.
ObjectEntry* probe(std::uintptr_t key, bool claim) {
  if (!g_objects || !key) return nullptr;
  std::size_t i = home_of(key);
  for (std::size_t n = 0; n < kProbeLength; ++n, i = (i + 1) & (kObjectCapacity - 1)) {
    ObjectEntry& e = g_objects[i];
    std::uintptr_t seen = e.key.load(std::memory_order_acquire);
    if (seen == key) return &e;
    if (seen == 0) {
      if (!claim) return nullptr;
      if (e.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) return &e;
      if (seen == key) return &e;
    }
  }
  return nullptr;
}

}  // namespace

void start_objects() {
  if (g_objects) return;
  void* memory = mmap(nullptr, kObjectCapacity * sizeof(ObjectEntry), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return;
  g_object_capacity = kObjectCapacity;
  g_objects = static_cast<ObjectEntry*>(memory);  // zero pages: every entry empty
}

ObjectEntry* note_created(const void* handle, ObjectType type, int creator, std::uint32_t info, std::uint8_t flags) {
  ObjectEntry* e = probe(reinterpret_cast<std::uintptr_t>(handle), true);
  if (!e) {
    untracked.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  e->type.store(type, std::memory_order_relaxed);
  e->creator.store(std::uint16_t(creator), std::memory_order_relaxed);
  e->info.store(info, std::memory_order_relaxed);
  e->flags.store(flags, std::memory_order_relaxed);
  e->refs.store(1, std::memory_order_release);
  return e;
}

void note_seen(const void* handle, ObjectType type, std::uint32_t info) {
  ObjectEntry* e = probe(reinterpret_cast<std::uintptr_t>(handle), true);
  if (!e) return;
  // A held entry of the same type is this very object. One of another type
  // is an object gone from this address whose last release was not counted
  // (counts are kept only for the leak report, and none while paused): it
  // is this object's now, not held.
  if (e->refs.load(std::memory_order_relaxed) > 0 && e->type.load(std::memory_order_relaxed) == type) return;
  e->refs.store(0, std::memory_order_relaxed);
  e->flags.store(0, std::memory_order_relaxed);
  e->info.store(info, std::memory_order_relaxed);
  e->type.store(type, std::memory_order_release);
}

ObjectEntry* find_past_home(std::uintptr_t key) { return probe(key, false); }

std::uint64_t untracked_objects() { return untracked.load(std::memory_order_relaxed); }

}  // namespace m3dtools
