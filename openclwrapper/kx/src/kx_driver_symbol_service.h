// The driver symbol service handed to the tools library, and the
// "libOpenCL.so" handle that its fallback searches.
#pragma once

#include "kx_visibility.h"

// The driver-tier member or table switch of that name; any other name is
// looked up in the "libOpenCL.so" opened for the tools library (the global
// scope while none is open).
void* mclToolsDriver_dlsym(const char* name) KX_HIDDEN;

namespace openclwrapper {

// Opens "libOpenCL.so" into the global scope for the tools library: the one
// beside this library, and only if it is this very library. The handle is
// never closed: it may be the last reference to this library.
void open_opencl_library() KX_HIDDEN;

}  // namespace openclwrapper
