// What the library's own modules share and do not export.
#pragma once

#include <pthread.h>

#include "kx_tables.h"
#include "kx_tiers.h"
#include "kx_visibility.h"

// The active tables through which the public entry points call.
extern KxActiveApiSlots g_JumpTableActive KX_HIDDEN;
extern KxTierMlSlots g_JumpTableActiveML KX_HIDDEN;

// The driver tier in API slot order, then the ML pair.
extern const KxDriverTierSlots g_JumpTableDrv KX_HIDDEN;

// This library's own functions (the kx_ names are the driver's).
namespace openclwrapper {

// Copies the API slots of `source` into g_JumpTableActive, one release
// store per slot: readers take no lock and see each slot old or new, whole.
// Switches are serialised among themselves by a leaf lock (last in the
// library's lock order), so the table never ends mixed.
void table_switch(const KxTierApiSlots& source) KX_HIDDEN;
// The switch to the driver tier: g_JumpTableDrv, with the unlocked members'
// slots going straight to the bound driver functions.
void switch_to_driver_tier() KX_HIDDEN;

// The library's own locks, for fork(): kx_fork.cpp takes them all before a
// fork, in the library's lock order, releases them after it in the parent
// and makes them fresh in the child, whose one thread holds none of them.
pthread_mutex_t& table_switch_mutex() KX_HIDDEN;
pthread_mutex_t& profiler_mutex() KX_HIDDEN;
pthread_rwlock_t& symbol_service_lock() KX_HIDDEN;
// The profiler's state in a fork child: no switch in flight, no load.
void profiler_after_fork_in_child() KX_HIDDEN;

}  // namespace openclwrapper

// A statically initialised recursive mutex.
#ifdef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#define KX_RECURSIVE_MUTEX_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#else
#define KX_RECURSIVE_MUTEX_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER
#endif

// Guards the binding tables and their flags; recursive, never destroyed.
extern pthread_mutex_t g_globalMutex KX_HIDDEN;
