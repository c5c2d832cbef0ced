#include "kx_profiler.h"

#include "kx_internal.h"

void kx_profiler_discovery_hook() { kx_table_switch(g_JumpTableDrv.api); }

void kx_profiler_driver_hook() {}
