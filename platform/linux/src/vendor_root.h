// The directory that stands for the Android vendor partition.
#pragma once

namespace kx_platform {

// $OPENCLWRAPPER_VENDOR_ROOT (not for set-id programs), else the built-in one.
const char* vendor_root();

}  // namespace kx_platform
