// What the benchmarks that run OpenCL programs share: a failed call ends
// the child with a line, and the context every one of them starts from.
#pragma once

#include <CL/cl.h>

#include <cstdio>
#include <cstdlib>

#include "bench_harness.h"

namespace kx_bench {

// A call that did not succeed ends the benchmark's child (status 3).
inline void check(cl_int status, const char* what) {
  if (status == CL_SUCCESS) return;
  std::fprintf(stderr, "%s: %d\n", what, status);
  std::exit(3);
}

// The first device of the first platform and a context on it, through the
// OpenCL library `library` (the system loader or the stack).
struct FirstContext {
  cl_device_id device;
  cl_context context;
};
inline FirstContext first_context(void* library) {
  auto get_platforms = symbol<decltype(::clGetPlatformIDs)>(library, "clGetPlatformIDs");
  auto get_devices = symbol<decltype(::clGetDeviceIDs)>(library, "clGetDeviceIDs");
  auto create_context = symbol<decltype(::clCreateContext)>(library, "clCreateContext");
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  check(get_platforms(1, &platform, nullptr), "clGetPlatformIDs");
  check(get_devices(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), "clGetDeviceIDs");
  cl_int status;
  cl_context context = create_context(nullptr, 1, &device, nullptr, nullptr, &status);
  check(status, "clCreateContext");
  return {device, context};
}

}  // namespace kx_bench
