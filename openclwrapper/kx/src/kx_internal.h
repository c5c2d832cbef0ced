// What the library's own modules share and do not export.
#pragma once

#include <pthread.h>

#include "kx_tables.h"
#include "kx_tiers.h"
#include "kx_visibility.h"

// The active tables through which the public entry points call.
extern KxActiveTable g_JumpTableActive KX_HIDDEN;
extern KxMlTable g_JumpTableActiveML KX_HIDDEN;

// The driver tier in API slot order, then the ML pair.
extern const KxDrvTable g_JumpTableDrv KX_HIDDEN;

// Copies the 156 API slots of `source` into g_JumpTableActive, one release
// store per slot: readers take no lock and see each slot old or new, whole.
// Switches are serialised among themselves by a leaf lock (last in the
// library's lock order), so the table never ends mixed.
void kx_table_switch(const KxApiTable& source) KX_HIDDEN;
// The switch to the driver tier: g_JumpTableDrv, with the unlocked members'
// slots going straight to the bound driver functions.
void kx_switch_to_driver_tier() KX_HIDDEN;
// The switch lock around fork() (see kx_fork.cpp).
void kx_table_switch_lock() KX_HIDDEN;
void kx_table_switch_unlock() KX_HIDDEN;
void kx_table_switch_reset_in_child() KX_HIDDEN;

// A statically initialised recursive mutex.
#ifdef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#define KX_RECURSIVE_MUTEX_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#else
#define KX_RECURSIVE_MUTEX_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER
#endif

// Guards the binding tables and their flags; recursive, never destroyed.
extern pthread_mutex_t g_globalMutex KX_HIDDEN;
