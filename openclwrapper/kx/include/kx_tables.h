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

// One plain pointer per API slot: g_JumpTableDrv and g_JumpTableShim.
struct KxApiTable {
#define KX_API(slot, name, ...) kx_sig::name* name;
#include "kx_api.def"
};

// The two-slot layout of the ML pair.
struct KxMlTable {
#define KX_ML(slot, name, ...) kx_sig::name* name;
#include "kx_api.def"
};

// The driver tier's table: the API slots, then the ML pair.
struct KxDriverTierTable {
  KxApiTable api;
  KxMlTable ml;
};

// The active API table: each slot is read and replaced as one pointer, since
// tier switches run while other threads call through it.
struct KxActiveTable {
#define KX_API(slot, name, ...) std::atomic<kx_sig::name*> name;
#include "kx_api.def"
};

// g_JumpTableKX: the compute driver's entry points, in the binding order.
struct KxDriverFunctionTable {
#define KX_REQUIRED(slot, driver_name, signature) kx_sig::signature* driver_name;
#define KX_OPTIONAL(slot, driver_name, signature, fallback) kx_sig::signature* driver_name;
#include "kx_driver.def"
};

// g_JumpTableDVK: the services library's entry points.
struct KxServicesTable {
  decltype(&::os_strncmp) os_strncmp;
  decltype(&::get_panel_settings) get_panel_settings;
  decltype(&::os_strlcpy) os_strlcpy;
  decltype(&::os_alog) os_alog;
};

// g_JumpTableMLB: the driver's ML entry points.
struct KxMlBindingTable {
  decltype(&::mlbQueryMLInterfaceVersions) mlbQueryMLInterfaceVersions;
  decltype(&::mlbGetMLInterface) mlbGetMLInterface;
  decltype(&::mlbReleaseKmgrInstance) mlbReleaseKmgrInstance;
};

// A binding flag: 0 until its table is complete, then 1 for good.
using KxBindingFlag = std::atomic<std::uint8_t>;

// Each table is its slots and nothing else: one pointer per row of its list.
static_assert(sizeof(KxApiTable) == kx_list::api_slots * sizeof(void*));
static_assert(sizeof(KxActiveTable) == sizeof(KxApiTable));
static_assert(sizeof(KxMlTable) == kx_list::ml_slots * sizeof(void*));
static_assert(sizeof(KxDriverTierTable) == sizeof(KxApiTable) + sizeof(KxMlTable));
static_assert(sizeof(KxDriverFunctionTable) == kx_list::driver_slots * sizeof(void*));
static_assert(KxBindingFlag::is_always_lock_free);
static_assert(std::atomic<kx_sig::clFlush*>::is_always_lock_free);

#define KX_API(slot, name, ...)                                   \
  static_assert(offsetof(KxApiTable, name) == (slot) * 8);        \
  static_assert(offsetof(KxActiveTable, name) == (slot) * 8);
#define KX_ML(slot, name, ...) static_assert(offsetof(KxMlTable, name) == (slot) * 8);
#include "kx_api.def"
#define KX_REQUIRED(slot, driver_name, ...) static_assert(offsetof(KxDriverFunctionTable, driver_name) == (slot) * 8);
#define KX_OPTIONAL(slot, driver_name, ...) static_assert(offsetof(KxDriverFunctionTable, driver_name) == (slot) * 8);
#include "kx_driver.def"

// The exported data objects, zero at load.
extern "C" {
extern KxDriverFunctionTable g_JumpTableKX;
extern KxServicesTable g_JumpTableDVK;
extern KxMlBindingTable g_JumpTableMLB;
extern KxBindingFlag g_kxInitialized;
extern KxBindingFlag g_dvkInitialized;
extern KxBindingFlag g_mlbInitialized;
}
