#include "kx_extension_lookup.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

#include "kx_internal.h"

namespace {

// Each row's place in the search, 1 to N, or 0 for a name that is not
// answered, by slot.
constexpr int kPlaceBySlot[] = {
#define KX_API(slot, name, result, params, not_ready, driver_tier, version, ...) KX_EXTENSION_PLACE(__VA_ARGS__),
#include "kx_api.def"
};
constexpr std::size_t kExtensions =
    std::size_t(std::ranges::count_if(kPlaceBySlot, [](int place) { return place != 0; }));

// N marked rows and each place from 1 to N taken by one of them: no place
// left out, none twice, none past the end.
constexpr bool each_place_once() {
  for (int place = 1; place <= int(kExtensions); ++place)
    if (std::ranges::count(kPlaceBySlot, place) != 1) return false;
  return true;
}
static_assert(each_place_once(), "the EXTENSION(n) places of kx_api.def must be 1 to N, each on one row");

// The slot at each place of the search.
constexpr std::array<int, kExtensions> kSlotAt = [] {
  std::array<int, kExtensions> slots{};
  for (std::size_t slot = 0; slot < std::size(kPlaceBySlot); ++slot)
    if (kPlaceBySlot[slot] != 0) slots[std::size_t(kPlaceBySlot[slot] - 1)] = int(slot);
  return slots;
}();

// Each row's name and public entry point, by slot.
template <int Slot>
struct Row;
#define KX_API(slot, name, ...) \
  template <> \
  struct Row<slot> { \
    static constexpr char kName[] = #name; \
    static void* entry_point() { return reinterpret_cast<void*>(&::name); } \
  };
#include "kx_api.def"

struct ExtensionEntry {
  const char* name;
  std::size_t length_with_nul;
  void* (*entry_point)();
};

template <std::size_t... Place>
constexpr std::array<ExtensionEntry, kExtensions> in_search_order(std::index_sequence<Place...>) {
  return {{{Row<kSlotAt[Place]>::kName, sizeof Row<kSlotAt[Place]>::kName, &Row<kSlotAt[Place]>::entry_point}...}};
}
// Searched in this order.
constexpr std::array<ExtensionEntry, kExtensions> g_ExtFuncTable =
    in_search_order(std::make_index_sequence<kExtensions>{});

}  // namespace

void* openclwrapper::find_extension_function(const char* name) {
  if (!name) return nullptr;  // no name is not an extension name
  for (const ExtensionEntry& entry : g_ExtFuncTable)
    if (g_JumpTableDVK.os_strncmp(name, entry.name, entry.length_with_nul) == 0) return entry.entry_point();
  return nullptr;
}
