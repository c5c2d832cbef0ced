// The not-ready answers of the default tier as documented, kept apart from
// the library's own API list so that the tests check the code against an
// independent copy; and the check that a function gave such an answer while
// touching none of its arguments.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kx_test_support.h"

namespace kx_test {

struct Expected {
  enum Kind { kStatus, kNull, kNoResult } kind;
  int status;
};
inline Expected Status(int value) { return {Expected::kStatus, value}; }
inline Expected Null() { return {Expected::kNull, 0}; }
inline Expected NoResult() { return {Expected::kNoResult, 0}; }

struct Row {
  Expected expected;
  std::vector<const char*> names;
};

// The stub table, grouped by the value the stubs return.
inline const std::vector<Row>& stub_table() {
  static const std::vector<Row> rows = {
    {Status(0),
     {
      "clUnloadCompiler"}},
    {Status(-6),
     {
      "clSetPerfHintMERO", "clGetKernelSubGroupInfo", "clGetSyncObjFromCLEventMERO",
      "clEventWaitForSubmissionMERO"}},
    {Status(-30),
     {
      "clGetPlatformIDs", "clGetPlatformInfo", "clGetDeviceIDs", "clGetDeviceInfo",
      "clGetContextInfo", "clSetCommandQueueProperty", "clGetSupportedImageFormats",
      "clGetMemObjectInfo", "clGetImageInfo", "clSetMemObjectDestructorCallback",
      "clGetSamplerInfo", "clBuildProgram", "clGetProgramInfo", "clGetProgramBuildInfo",
      "clCreateKernelsInProgram", "clGetKernelInfo", "clGetKernelWorkGroupInfo",
      "clWaitForEvents", "clGetEventInfo", "clSetUserEventStatus", "clSetEventCallback",
      "clGetEventProfilingInfo", "clEnqueueReadBuffer", "clEnqueueReadBufferRect",
      "clEnqueueWriteBuffer", "clEnqueueWriteBufferRect", "clEnqueueCopyBuffer",
      "clEnqueueCopyBufferRect", "clEnqueueReadImage", "clEnqueueWriteImage",
      "clEnqueueCopyImage", "clEnqueueCopyImageToBuffer", "clEnqueueCopyBufferToImage",
      "clEnqueueUnmapMemObject", "clEnqueueNativeKernel", "clEnqueueMarker",
      "clEnqueueWaitForEvents", "clCompileProgram", "clGetKernelArgInfo",
      "clEnqueueFillBuffer", "clEnqueueFillImage", "clEnqueueMigrateMemObjects",
      "clIcdGetPlatformIDsKHR", "clEnqueueAcquireGLObjects", "clEnqueueReleaseGLObjects",
      "clGetGLContextInfoKHR", "clGetDeviceImageInfoMERO", "clQueryImageInfoMERO",
      "clEnqueueAcquireEGLObjectsKHR", "clEnqueueReleaseEGLObjectsKHR", "clGetPipeInfo",
      "clSetKernelExecInfo", "clEnqueueSVMFree", "clEnqueueSVMMemcpy",
      "clEnqueueSVMMemFill", "clEnqueueSVMMap", "clEnqueueSVMUnmap",
      "clGetKernelSubGroupInfoKHR", "clEndRecordingMERO", "clReleaseRecordingMERO",
      "clEnqueueRecordingMERO", "clEnqueueRecordingSVMMERO", "clEnqueueXNDRangeKernelMERO",
      "clSetContextDestructorCallback", "clQueryMLInterfaceVersionsMERO",
      "clGetMLInterfaceMERO"}},
    {Status(-32),
     {
      "clUnloadPlatformCompiler"}},
    {Status(-33),
     {
      "clCreateSubDevices", "clRetainDevice", "clReleaseDevice", "clReleaseDeviceEXT",
      "clRetainDeviceEXT", "clCreateSubDevicesEXT"}},
    {Status(-34),
     {
      "clRetainContext", "clReleaseContext"}},
    {Status(-36),
     {
      "clRetainCommandQueue", "clReleaseCommandQueue", "clGetCommandQueueInfo", "clFlush",
      "clFinish", "clEnqueueNDRangeKernel", "clEnqueueTask", "clEnqueueBarrier",
      "clEnqueueMarkerWithWaitList", "clEnqueueBarrierWithWaitList"}},
    {Status(-38),
     {
      "clRetainMemObject", "clReleaseMemObject", "clGetGLObjectInfo", "clGetGLTextureInfo"}},
    {Status(-41),
     {
      "clRetainSampler", "clReleaseSampler"}},
    {Status(-44),
     {
      "clRetainProgram", "clReleaseProgram", "clSetProgramSpecializationConstant"}},
    {Status(-48),
     {
      "clRetainKernel", "clReleaseKernel", "clSetKernelArg", "clSetKernelArgSVMPointer",
      "clRetainRecordingMERO"}},
    {Status(-58),
     {
      "clRetainEvent", "clReleaseEvent"}},
    {Status(-59),
     {
      "clEnqueueSVMMigrateMem", "clGetDeviceAndHostTimer", "clGetHostTimer",
      "clSetProgramReleaseCallback", "clSetDefaultDeviceCommandQueue"}},
    {Status(42240),
     {
      "clGetPerfMonitorGroupInfoMERO", "clGetPerfMonitorCounterInfoMERO",
      "clRetainPerfMonitorMERO", "clReleasePerfMonitorMERO",
      "clEnqueueBeginPerfMonitorMERO", "clEnqueueEndPerfMonitorMERO",
      "clEnqueueReadPerfMonitorMERO", "clGetPerfMonitorInfoMERO"}},
    {Null(),
     {
      "clCreateContext", "clCreateContextFromType", "clCreateCommandQueue",
      "clCreateBuffer", "clCreateSubBuffer", "clCreateBufferFromImageMERO",
      "clCreateImage2D", "clCreateImage3D", "clCreateSampler", "clCreateProgramWithSource",
      "clCreateProgramWithBinary", "clCreateKernel", "clCreateUserEvent",
      "clEnqueueMapBuffer", "clEnqueueMapImage", "clGetExtensionFunctionAddress",
      "clCreateImage", "clCreateProgramWithBuiltInKernels", "clLinkProgram",
      "clGetExtensionFunctionAddressForPlatform", "clCreateFromGLBuffer",
      "clCreateFromGLTexture", "clCreateFromGLTexture2D", "clCreateFromGLTexture3D",
      "clCreateFromGLRenderbuffer", "clCreateEventFromGLsyncKHR", "clCreatePerfMonitorMERO",
      "clCreateFromEGLImageIMG", "clCreateFromEGLImageKHR", "clCreateEventFromEGLSyncKHR",
      "clCreateCommandQueueWithProperties", "clCreatePipe", "clSVMAlloc",
      "clCreateSamplerWithProperties", "clNewRecordingMERO", "clDataExtensionMERO",
      "clCreateProgramWithIL", "clCloneKernel", "clCreateBufferWithProperties",
      "clCreateImageWithProperties"}},
    {NoResult(),
     {
      "clSVMFree"}},
  };
  return rows;
}

// Every argument points at its own sentinel block, so that a stub that reads
// or writes through any parameter (errcode_ret included) is caught.
struct Sentinels {
  static constexpr unsigned char kByte = 0xA5;
  unsigned char blocks[kx_test::kMaxArgs][64];
  Sentinels() { std::memset(blocks, kByte, sizeof blocks); }
  kx_test::Args args() {
    kx_test::Args a{};
    for (int i = 0; i < kx_test::kMaxArgs; ++i) a[i] = reinterpret_cast<std::uintptr_t>(blocks[i]);
    return a;
  }
  bool untouched() const {
    return std::all_of(&blocks[0][0], &blocks[0][0] + sizeof blocks,
                       [](unsigned char b) { return b == kByte; });
  }
};

// Calls `fn` twice with sentinel arguments: it must answer `expected` and
// leave every sentinel as it was.
inline void expect_answer(void* fn, const Expected& expected) {
  ASSERT_NE(fn, nullptr);
  for (int call = 0; call < 2; ++call) {  // the same answer on every call
    Sentinels sentinels;
    std::uintptr_t raw = kx_test::call_with(fn, sentinels.args());
    if (expected.kind == Expected::kStatus) {
      EXPECT_EQ(kx_test::as_status(raw), expected.status);
    } else if (expected.kind == Expected::kNull) {
      EXPECT_EQ(raw, 0u);
    }
    EXPECT_TRUE(sentinels.untouched());
  }
}


inline void expect_stub_answer(const std::string& symbol, const Expected& expected) {
  SCOPED_TRACE(symbol);
  expect_answer(kx_test::library_symbol(symbol.c_str()), expected);
}

// The documented not-ready answer of API function `name`.
inline Expected not_ready_answer(const std::string& name) {
  for (const Row& row : stub_table())
    for (const char* n : row.names)
      if (name == n) return row.expected;
  ADD_FAILURE() << name << " is not in the stub table";
  return NoResult();
}

}  // namespace kx_test
