// The whole stack over the machine's own OpenCL platform: this library, the
// reference services library and the host compute driver of the build tree's
// vendor root. Cases that need a device are skipped where none is installed
// for this architecture.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"

namespace {

using kx_test::Device;
using kx_test::first_device;

// Drives the OpenCL entry points end to end against the platform the machine offers. Threads
// build, run and read back real kernels, null handles and unsupported calls must give exact error
// codes, and a registry with no usable platform must yield CL_PLATFORM_NOT_FOUND_KHR. Cases that
// need a device fill a Device through REQUIRE_DEVICE, which skips by returning from the enclosing
// function, so it belongs directly in a test body. The registry cases set OCL_ICD_VENDORS before
// their first OpenCL call and leave it set for whatever runs later in the process.
#define REQUIRE_DEVICE(d) \
  if (!first_device(&d)) GTEST_SKIP() << "no OpenCL device for this architecture"

// The platform is of this program's own architecture (in the arm64 build,
// the arm64 platform under emulation, not the host's): PoCL names its
// device's target in its version string.
TEST(RealStack, TheDeviceIsOfThisProgramsArchitecture) {
  Device d;
  REQUIRE_DEVICE(d);
  // A version string that does not fit in 512 bytes makes the query fail instead of being cut, so
  // the assertion ends the case before a partial text is searched.
  char version[512] = {};
  ASSERT_EQ(clGetDeviceInfo(d.device, CL_DEVICE_VERSION, sizeof version, version, nullptr), CL_SUCCESS);
  if (!std::strstr(version, "PoCL")) GTEST_SKIP() << "not PoCL: " << version;
#if defined(__aarch64__)
  EXPECT_NE(std::strstr(version, "aarch64"), nullptr) << version;
#else
  EXPECT_NE(std::strstr(version, "x86_64"), nullptr) << version;
#endif
}

// The parameter order fixes the clSetKernelArg indices in run_add: 0 is the buffer, 1 the addend.
const char* kAddSource = "kernel void add(global int* data, int k) { data[get_global_id(0)] += k; }";

// Builds, runs and reads back `add` over `n` elements; true when every
// element is right.
bool run_add(cl_device_id device, int k, size_t n) {
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
  // Nothing exists yet to release here; later failures fall through to the releases instead of
  // returning.
  if (status != CL_SUCCESS) return false;
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, device, nullptr, &status);
  cl_program program = clCreateProgramWithSource(context, 1, &kAddSource, nullptr, &status);
  // From here `ok` carries the outcome: each later check short-circuits once a step has failed.
  bool ok = clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr) == CL_SUCCESS;
  cl_kernel kernel = clCreateKernel(program, "add", &status);
  std::vector<int> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = int(i);
  // CL_MEM_COPY_HOST_PTR copies the values at creation, so `data` can later receive the result
  // without touching the input.
  cl_mem buffer =
      clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, n * sizeof(int), data.data(), &status);
  ok = ok && status == CL_SUCCESS;
  ok = ok && clSetKernelArg(kernel, 0, sizeof buffer, &buffer) == CL_SUCCESS;
  ok = ok && clSetKernelArg(kernel, 1, sizeof k, &k) == CL_SUCCESS;
  ok = ok && clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &n, nullptr, 0, nullptr, nullptr) == CL_SUCCESS;
  // The queue is in order, having been created without properties, and the read is blocking, so it
  // waits for the kernel without an event or clFinish.
  ok = ok &&
       clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, n * sizeof(int), data.data(), 0, nullptr, nullptr) == CL_SUCCESS;
  // Element 5 with k = 12 must read back as 17; the loop stops at the first mismatch.
  for (size_t i = 0; ok && i < n; ++i) ok = data[i] == int(i) + k;
  clReleaseMemObject(buffer);
  clReleaseKernel(kernel);
  clReleaseProgram(program);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
  return ok;
}

TEST(RealStack, ThreadsBuildRunAndReadBackKernelsAtOnce) {
  Device d;
  REQUIRE_DEVICE(d);
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<int> correct(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The addend differs in all twelve runs (thread 2, round 1 adds 22), so a result that leaked
      // from another run would not match.
      for (int round = 0; round < 3; ++round) correct[t] += run_add(d.device, t * 10 + round + 1, 1 << 16);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(correct, (std::vector<int>{3, 3, 3, 3}));
}

TEST(RealStack, NullHandlesAnswerOpenCLErrors) {
  Device d;
  clGetPlatformIDs(0, nullptr, nullptr);  // binds, with or without a platform
  // 1 is no OpenCL status, as those are zero or negative, so a call that leaves errcode untouched
  // is noticed.
  cl_int errcode = 1;
  EXPECT_EQ(clGetDeviceInfo(nullptr, CL_DEVICE_NAME, 0, nullptr, nullptr), CL_INVALID_DEVICE);
  EXPECT_EQ(clCreateBuffer(nullptr, 0, 16, nullptr, &errcode), nullptr);
  EXPECT_EQ(errcode, CL_INVALID_CONTEXT);
  EXPECT_EQ(clCreateContext(nullptr, 0, nullptr, nullptr, nullptr, &errcode), nullptr);
  EXPECT_EQ(errcode, CL_INVALID_VALUE);
  EXPECT_EQ(clCreateKernel(nullptr, "k", &errcode), nullptr);
  EXPECT_EQ(errcode, CL_INVALID_PROGRAM);
  EXPECT_EQ(clFinish(nullptr), CL_INVALID_COMMAND_QUEUE);
  // Queue and kernel are both null; the expected answer names the queue.
  EXPECT_EQ(clEnqueueNDRangeKernel(nullptr, nullptr, 1, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(clRetainMemObject(nullptr), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clBuildProgram(nullptr, 0, nullptr, nullptr, nullptr, nullptr), CL_INVALID_PROGRAM);
  EXPECT_EQ(clSetKernelArg(nullptr, 0, 0, nullptr), CL_INVALID_KERNEL);
  EXPECT_EQ(clReleaseEvent(nullptr), CL_INVALID_EVENT);
  EXPECT_EQ(clReleaseSampler(nullptr), CL_INVALID_SAMPLER);
  // An empty list is an invalid value, while a list holding a null event is an invalid event.
  EXPECT_EQ(clWaitForEvents(0, nullptr), CL_INVALID_VALUE);
  cl_event no_event = nullptr;
  EXPECT_EQ(clWaitForEvents(1, &no_event), CL_INVALID_EVENT);
  EXPECT_EQ(clEventWaitForSubmissionMERO(nullptr), CL_INVALID_EVENT);
  EXPECT_EQ(clGetSyncObjFromCLEventMERO(nullptr, nullptr), CL_INVALID_OPERATION);
  // No entries and no output pointers make the request itself invalid, so CL_INVALID_VALUE shows
  // that the null platform was accepted.
  if (first_device(&d)) {
    EXPECT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_ALL, 0, nullptr, nullptr), CL_INVALID_VALUE)
        << "a null platform stands for the first one";
  } else {
    EXPECT_EQ(clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_ALL, 0, nullptr, nullptr), CL_INVALID_PLATFORM);
  }
}

TEST(RealStack, WhatThePlatformCannotServeAnswersInvalidOperation) {
  Device d;
  REQUIRE_DEVICE(d);
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
  ASSERT_EQ(status, CL_SUCCESS);
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
  ASSERT_EQ(status, CL_SUCCESS);
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &status);
  ASSERT_EQ(status, CL_SUCCESS);

  // The platform's dispatch table has no clSetCommandQueueProperty.
  EXPECT_EQ(clSetCommandQueueProperty(queue, CL_QUEUE_PROFILING_ENABLE, CL_TRUE, nullptr), CL_INVALID_OPERATION);
  // Overwrites the CL_SUCCESS left by clCreateBuffer, so the code checked below must come from
  // this call.
  status = 1;
  EXPECT_EQ(clCreateBufferFromImageMERO(buffer, 0, &status), nullptr);
  EXPECT_EQ(status, CL_INVALID_OPERATION);
  EXPECT_EQ(clEnqueueRecordingSVMMERO(queue, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                      nullptr, 0, nullptr, nullptr),
            CL_INVALID_OPERATION);
  EXPECT_EQ(clGetMLInterfaceMERO(nullptr, 0, 0), CL_INVALID_OPERATION);
  // Unlike the calls above, a performance hint is expected to be accepted.
  EXPECT_EQ(clSetPerfHintMERO(context, 1), CL_SUCCESS);

  // Waiting for submission returns once the command has left the queue.
  int pattern = 7;
  cl_event filled;
  ASSERT_EQ(clEnqueueFillBuffer(queue, buffer, &pattern, sizeof pattern, 0, 64, 0, nullptr, &filled), CL_SUCCESS);
  EXPECT_EQ(clEventWaitForSubmissionMERO(filled), CL_SUCCESS);
  cl_int execution = CL_QUEUED;
  ASSERT_EQ(clGetEventInfo(filled, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof execution, &execution, nullptr),
            CL_SUCCESS);
  // Execution statuses count down: queued 3, submitted 2, running 1, complete 0. At most 2
  // therefore means the command is past the queued state.
  EXPECT_LE(execution, CL_SUBMITTED);
  cl_event user = clCreateUserEvent(context, &status);
  // A user event starts out as submitted, so this returns at once. It is completed only on the
  // next line, so a wait for completion would hang here.
  EXPECT_EQ(clEventWaitForSubmissionMERO(user), CL_SUCCESS);
  clSetUserEventStatus(user, CL_COMPLETE);
  clFinish(queue);
  clReleaseEvent(user);
  clReleaseEvent(filled);
  clReleaseMemObject(buffer);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
}

// An ICD registry of this test's own.
std::string registry_with(const std::string& icd_line) {
  // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
  // The caller removes the folder.
  char dir[] = "/tmp/kx_icd_registry_XXXXXX";
  std::string path = mkdtemp(dir);
  if (!icd_line.empty()) std::ofstream(path + "/vendor.icd") << icd_line << "\n";
  setenv("OCL_ICD_VENDORS", path.c_str(), 1);
  return path;
}

TEST(RealStackWithoutPlatforms, GetPlatformIDsAnswersPlatformNotFound) {
  std::string registry = registry_with("");
  cl_platform_id platform = reinterpret_cast<cl_platform_id>(0x1);
  // 77 shows that the call really writes 0 even when it returns an error.
  cl_uint count = 77;
  EXPECT_EQ(clGetPlatformIDs(1, &platform, &count), CL_PLATFORM_NOT_FOUND_KHR);
  EXPECT_EQ(count, 0u);
  std::filesystem::remove_all(registry);
}

TEST(RealStackWithoutPlatforms, AnOpenCLLoaderInTheRegistryIsNeverLoaded) {
  // libOpenCL.so.1 is the usual name of the ICD loader itself, not of a vendor driver; the answer
  // must match that of an empty registry.
  std::string registry = registry_with("libOpenCL.so.1");
  cl_uint count = 77;
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &count), CL_PLATFORM_NOT_FOUND_KHR);
  EXPECT_EQ(count, 0u);
  std::filesystem::remove_all(registry);
}

}  // namespace
