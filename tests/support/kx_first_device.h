// The first OpenCL device of the stack, for the tests that run real work.
#pragma once

#include "kx_cl.h"

namespace kx_test {

struct Device {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
};

// The first device, or false when the machine has no OpenCL platform.
inline bool first_device(Device* out) {
  cl_uint count = 0;
  if (clGetPlatformIDs(1, &out->platform, &count) != CL_SUCCESS || count == 0) return false;
  return clGetDeviceIDs(out->platform, CL_DEVICE_TYPE_ALL, 1, &out->device, nullptr) == CL_SUCCESS;
}

}  // namespace kx_test
