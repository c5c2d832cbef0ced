// The prefixes of the exported tier names, as strings: what the library, the
// tools library and the fakes look each other's functions up by. (The
// identifiers themselves are pasted as mCLDrvAPI_##name and so on.) And the
// one attribute that exports a name from any of them: everything else is
// built hidden.
#pragma once

#define KX_EXPORT __attribute__((visibility("default")))

#define KX_DRIVER_TIER_PREFIX "mCLDrvAPI_"
#define KX_DEFAULT_TIER_PREFIX "mCLDefaultAPI_"
#define KX_SHIM_PREFIX "mCLShimAPI_"

// The exported names of API function `name` in the driver tier and the shim tier.
#define KX_DRIVER_TIER_NAME(name) KX_DRIVER_TIER_PREFIX #name
#define KX_SHIM_NAME(name) KX_SHIM_PREFIX #name
