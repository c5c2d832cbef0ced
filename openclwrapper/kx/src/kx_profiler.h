// The profiler's hooks into platform discovery and the driver tier.
#pragma once

// Step 9 of clGetPlatformIDs, with no lock held: initialises the profiler
// when no tools library is loaded and installs the driver or the shim tier.
void kx_profiler_discovery_hook() __attribute__((visibility("hidden")));

// Called by mCLDrvAPI_clGetPlatformIDs inside the driver lock.
void kx_profiler_driver_hook() __attribute__((visibility("hidden")));
