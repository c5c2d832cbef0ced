// How many rows of each kind the two lists hold, counted from the lists
// themselves: the sizes of the tables and the name lists follow from these.
#pragma once

#include <cstddef>

namespace kx_list {

// KX_API rows: the API functions with a slot in the dispatch tables.
inline constexpr std::size_t api_slots = 0
#define KX_API(...) +1
#include "kx_api.def"
    ;

// KX_ML rows: the machine-learning pair.
inline constexpr std::size_t ml_slots = 0
#define KX_ML(...) +1
#include "kx_api.def"
    ;

// KX_DIRECT rows: entry points outside every dispatch table.
inline constexpr std::size_t direct_entry_points = 0
#define KX_DIRECT(...) +1
#include "kx_api.def"
    ;

// Every exported API entry point.
inline constexpr std::size_t entry_points = api_slots + ml_slots + direct_entry_points;

// KX_REQUIRED and KX_OPTIONAL rows: the names looked up in the compute driver.
inline constexpr std::size_t driver_slots = 0
#define KX_REQUIRED(...) +1
#define KX_OPTIONAL(...) +1
#include "kx_driver.def"
    ;

// KX_OPTIONAL rows: the driver names a default-tier stub stands in for.
inline constexpr std::size_t optional_driver_slots = 0
#define KX_REQUIRED(...)
#define KX_OPTIONAL(...) +1
#include "kx_driver.def"
    ;

}  // namespace kx_list
