// Layouts of the dispatch and binding tables.
//
// The tables with one slot per API function share the API slot order and are
// copied over one another whole; the binding tables are exported data whose
// layout other components of the stack read, so every slot offset follows
// from the lists here, and their sizes are held to the contract in one guard
// (src/kx_contract.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kx_driver_library.h"
#include "kx_list_counts.h"
#include "kx_services_library.h"

// Names: a dispatch table is <whose>Slots (a tier's, the active table's, in
// API slot order); a binding table is <library>Functions (what was looked up
// in that vendor library).

// A tier's API slots, one plain pointer each: g_JumpTableDrv's and
// g_JumpTableShim's.
struct KxTierApiSlots {
#define KX_API(slot, name, ...) kx_sig::name* name;
#include "kx_api.def"
};

// A tier's slots of the ML pair.
struct KxTierMlSlots {
#define KX_ML(slot, name, ...) kx_sig::name* name;
#include "kx_api.def"
};

// The driver tier's slots (g_JumpTableDrv): the API slots, then the ML pair.
struct KxDriverTierSlots {
  KxTierApiSlots api;
  KxTierMlSlots ml;
};

// The active table's API slots (g_JumpTableActive): each is read and replaced
// as one pointer, since tier switches run while other threads call through it.
struct KxActiveApiSlots {
#define KX_API(slot, name, ...) std::atomic<kx_sig::name*> name;
#include "kx_api.def"
};

// g_JumpTableKX: the compute driver's functions, in the binding order.
struct KxComputeDriverFunctions {
#define KX_REQUIRED(slot, driver_name, signature) kx_sig::signature* driver_name;
#define KX_OPTIONAL(slot, driver_name, signature, fallback) kx_sig::signature* driver_name;
#include "kx_driver.def"
};

// g_JumpTableDVK: the services library's functions.
struct KxServicesLibraryFunctions {
  decltype(&::os_strncmp) os_strncmp;
  decltype(&::get_panel_settings) get_panel_settings;
  decltype(&::os_strlcpy) os_strlcpy;
  decltype(&::os_alog) os_alog;
};

// g_JumpTableMLB: the compute driver's ML functions.
struct KxComputeDriverMlFunctions {
  decltype(&::mlbQueryMLInterfaceVersions) mlbQueryMLInterfaceVersions;
  decltype(&::mlbGetMLInterface) mlbGetMLInterface;
  decltype(&::mlbReleaseKmgrInstance) mlbReleaseKmgrInstance;
};

// A binding flag: 0 until its table is complete, then 1 for good.
using KxBindingFlag = std::atomic<std::uint8_t>;

// Each table is its slots and nothing else: one pointer per row of its list.
static_assert(sizeof(KxTierApiSlots) == kx_list::api_slots * sizeof(void*));
static_assert(sizeof(KxActiveApiSlots) == sizeof(KxTierApiSlots));
static_assert(sizeof(KxTierMlSlots) == kx_list::ml_slots * sizeof(void*));
static_assert(sizeof(KxDriverTierSlots) == sizeof(KxTierApiSlots) + sizeof(KxTierMlSlots));
static_assert(sizeof(KxComputeDriverFunctions) == kx_list::driver_slots * sizeof(void*));
static_assert(KxBindingFlag::is_always_lock_free);
static_assert(std::atomic<kx_sig::clFlush*>::is_always_lock_free);

#define KX_API(slot, name, ...) \
  static_assert(offsetof(KxTierApiSlots, name) == (slot)*8); \
  static_assert(offsetof(KxActiveApiSlots, name) == (slot)*8);
#define KX_ML(slot, name, ...) static_assert(offsetof(KxTierMlSlots, name) == (slot)*8);
#include "kx_api.def"
#define KX_REQUIRED(slot, driver_name, ...) static_assert(offsetof(KxComputeDriverFunctions, driver_name) == (slot)*8);
#define KX_OPTIONAL(slot, driver_name, ...) static_assert(offsetof(KxComputeDriverFunctions, driver_name) == (slot)*8);
#include "kx_driver.def"

// The exported data objects, zero at load.
extern "C" {
extern KxComputeDriverFunctions g_JumpTableKX;
extern KxServicesLibraryFunctions g_JumpTableDVK;
extern KxComputeDriverMlFunctions g_JumpTableMLB;
extern KxBindingFlag g_kxInitialized;
extern KxBindingFlag g_dvkInitialized;
extern KxBindingFlag g_mlbInitialized;
}
