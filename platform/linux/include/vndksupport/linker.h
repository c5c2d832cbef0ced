// Linux stand-in for Android's vendor-partition loader. The vendor root (the
// directory that stands for /vendor) is $OPENCLWRAPPER_VENDOR_ROOT, ignored
// by set-id programs, else the directory fixed when the library was built.
//   "libKX.so"                       -> <root>/lib64/libKX.so
//   "/vendor/x" or "/system/vendor/x" -> <root>/x
// Any other name, and any name with a ".." component, is refused (null).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void* android_load_sphal_library(const char* name, int flags);

#ifdef __cplusplus
}
#endif
