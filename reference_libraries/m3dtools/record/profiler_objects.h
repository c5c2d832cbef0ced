// The OpenCL objects the application made and still holds, as the
// application counts them: made by a create call (count 1), changed by its
// retains and releases. A fixed open-addressing table, lock-free: a handle's
// entry is claimed once and kept (a later object at the same address takes
// it over), so probing never meets a removed entry. A handle lives within
// kProbeLength entries of its home: past them it is counted as untracked,
// so a full table costs each call the same bounded probe, never a walk
// through the whole table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kx_cl.h"
#include "kx_handle_types.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// The kinds of the program's objects (the platform's and the devices' are
// never counted: no function returns one).
using ObjectType = KxHandleKind;
inline const char* type_name(ObjectType type) { return kx_handle_type_name(type); }

template <typename T>
constexpr ObjectType object_type_of() {
  return kx_handle_kind<T>();
}

// Entry flags.
inline constexpr std::uint8_t kProfilingAdded = 1;  // a queue the profiler made profiling-enabled
inline constexpr std::uint8_t kProfilerHolds = 2;   // an event the profiler holds one reference of
inline constexpr std::uint8_t kFactsTaken = 4;      // a kernel whose work-group facts were asked at its first launch

struct ObjectEntry {
  std::atomic<std::uintptr_t> key{0};
  std::atomic<std::int32_t> refs{0};
  std::atomic<std::uint16_t> creator{0};  // slot of the creating function
  std::atomic<ObjectType> type{ObjectType::none};
  std::atomic<std::uint8_t> flags{0};
  std::atomic<std::uint32_t> info{0};  // a kernel's name id; how the profiler changed a queue's properties
};

inline constexpr std::size_t kObjectCapacity = std::size_t(1) << 18;  // 6 MB of address space, touched as used
inline constexpr std::size_t kProbeLength = 64;
// A handle's home entry.
inline std::size_t home_of(std::uintptr_t key) {
  key ^= key >> 17;
  key *= 0xed5ad4bbu;
  key ^= key >> 11;
  return std::size_t(key) & (kObjectCapacity - 1);
}

// Maps the table (once per process; its pages are touched as entries are
// used). Before, every handle is untracked and found nowhere.
void start_objects();
// A new object: count 1, its type, creating function and info.
ObjectEntry* note_created(const void* handle, ObjectType type, int creator, std::uint32_t info = 0,
                          std::uint8_t flags = 0);
// An object made before profiling started (or while it was paused): known
// by its info, not counted as held.
void note_seen(const void* handle, ObjectType type, std::uint32_t info);
// Entries of objects still held; handles the table had no room for.
template <typename F>
void for_each_live_object(F f);
std::uint64_t untracked_objects();

extern ObjectEntry* g_objects;
extern std::size_t g_object_capacity;

// The entry of a handle the table has seen, or null. A handle is nearly
// always in its home entry, found inline (a launch asks for its kernel's);
// the rest of its probe is walked out of line.
ObjectEntry* find_past_home(std::uintptr_t key);
inline ObjectEntry* find_object(const void* handle) {
  std::uintptr_t key = reinterpret_cast<std::uintptr_t>(handle);
  ObjectEntry* table = g_objects;
  if (!table || !key) [[unlikely]]
    return nullptr;
  ObjectEntry* home = &table[home_of(key)];
  std::uintptr_t seen = home->key.load(std::memory_order_acquire);
  if (seen == key) [[likely]]
    return home;
  return seen ? find_past_home(key) : nullptr;  // an empty home: the handle was never claimed
}

// The program's count of an object the table holds, as it retains and
// releases it (never below 0: a release the program made once too often
// stays the driver's to refuse).
inline void note_retained(const void* handle) {
  if (ObjectEntry* e = find_object(handle))
    if (e->refs.load(std::memory_order_relaxed) > 0) e->refs.fetch_add(1, std::memory_order_relaxed);
}
inline void note_released(const void* handle) {
  if (ObjectEntry* e = find_object(handle)) {
    std::int32_t refs = e->refs.load(std::memory_order_relaxed);
    while (refs > 0 && !e->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_relaxed)) {
    }
  }
}

template <typename F>
void for_each_live_object(F f) {
  for (std::size_t i = 0; g_objects && i < g_object_capacity; ++i) {
    ObjectEntry& e = g_objects[i];
    if (e.key.load(std::memory_order_acquire) && e.refs.load(std::memory_order_relaxed) > 0) f(e);
  }
}

}  // namespace m3dtools
#pragma GCC visibility pop
