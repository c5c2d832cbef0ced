// The first OpenCL device of the stack, for the tests that run real work.
#pragma once

#include "kx_cl.h"
#include "kx_test_support.h"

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

// Whether a first device answers, asked in a child so that the test's own
// process stays unbound.
inline bool have_device() {
  return how_child_ends([] {
           Device d;
           std::_Exit(first_device(&d) ? 0 : 1);
         }) == "exit 0";
}

}  // namespace kx_test

// A case that needs real work skips where the machine has no device.
#define KX_REQUIRE_DEVICE() \
  if (!::kx_test::have_device()) GTEST_SKIP() << "no OpenCL device for this architecture"
