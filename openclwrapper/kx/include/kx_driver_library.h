// The compute driver library "libKX.so" as this library sees it: every name of
// the binding table, declared with its signature, and the ML entries.
#pragma once

#include "kx_signatures.h"

extern "C" {
#define KX_REQUIRED(slot, driver_name, signature) kx_sig::signature driver_name;
#define KX_OPTIONAL(slot, driver_name, signature, fallback) kx_sig::signature driver_name;
#include "kx_driver.def"

kx_sig::clQueryMLInterfaceVersionsMERO mlbQueryMLInterfaceVersions;
kx_sig::clGetMLInterfaceMERO mlbGetMLInterface;
void mlbReleaseKmgrInstance(void);
}
