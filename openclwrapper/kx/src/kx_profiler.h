// The profiler's hooks into platform discovery and the driver tier.
#pragma once

#include "kx_visibility.h"

namespace openclwrapper {

// Run by clGetPlatformIDs once both bindings hold, with no lock held, just
// before it forwards: initialises the profiler when no tools library is
// loaded and installs the driver or the shim tier.
void profiler_discovery_hook() KX_HIDDEN;

// Called by mCLDrvAPI_clGetPlatformIDs inside the driver lock.
void profiler_driver_hook() KX_HIDDEN;

}  // namespace openclwrapper
