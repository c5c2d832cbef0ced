// The exported binding tables and their flags, zero at load. Other
// components of the stack read them by name, an executable perhaps through a
// copy of its own (a copy relocation): the library therefore reaches them
// through their exported names as well, so that it always works on the one
// copy the process sees.
#include "kx_internal.h"

extern "C" {
KX_EXPORT KxComputeDriverFunctions g_JumpTableKX = {};
KX_EXPORT KxServicesLibraryFunctions g_JumpTableDVK = {};
KX_EXPORT KxComputeDriverMlFunctions g_JumpTableMLB = {};
KX_EXPORT KxBindingFlag g_kxInitialized{0};
KX_EXPORT KxBindingFlag g_dvkInitialized{0};
KX_EXPORT KxBindingFlag g_mlbInitialized{0};
}
