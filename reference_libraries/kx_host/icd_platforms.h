// The machine's OpenCL platforms, found as ICD loaders find them: the vendor
// libraries named by the .icd files of the Khronos ICD registry, each opened
// directly, and their platforms from clIcdGetPlatformIDsKHR.
#pragma once

#include "kx_opencl_headers.h"

#include <CL/cl_icd.h>

#include <vector>

namespace kx_host {

// Every platform of every vendor library, found once, in registry order.
const std::vector<cl_platform_id>& platforms();

// `candidate` when it is one of them, else null.
cl_platform_id known_platform(cl_platform_id candidate);

// The dispatch table that an object of an ICD vendor carries first.
inline const cl_icd_dispatch* dispatch_of(const void* object) {
  return *static_cast<const cl_icd_dispatch* const*>(object);
}

}  // namespace kx_host
