// The not-ready answers of the default tier, before anything is bound: each of
// the 160 stubs returns its fixed value and touches none of its arguments,
// called by its exported mCLDefaultAPI_ name and, where the entry point is
// tabled, through the public entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kx_test_support.h"

namespace {

struct Expected {
  enum Kind { kStatus, kNull, kNoResult } kind;
  int status;
};
Expected Status(int value) { return {Expected::kStatus, value}; }
Expected Null() { return {Expected::kNull, 0}; }
Expected NoResult() { return {Expected::kNoResult, 0}; }

struct Row {
  Expected expected;
  std::vector<const char*> names;
};

// The stub table, grouped by the value the stubs return.
const std::vector<Row>& stub_table() {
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

void expect_stub_answer(const std::string& symbol, const Expected& expected) {
  SCOPED_TRACE(symbol);
  void* fn = kx_test::library_symbol(symbol.c_str());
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

bool is_tabled(const std::string& name) {
  const auto& slots = kx_test::api_slot_order();
  auto it = std::find(slots.begin(), slots.end(), name);
  return it != slots.end() && it != slots.begin();  // slot 0 binds before it forwards
}

TEST(DefaultTier, TableCoversEachOfThe160EntryPointsOnce) {
  std::vector<std::string> names;
  for (const Row& row : stub_table()) names.insert(names.end(), row.names.begin(), row.names.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.size(), 160u);
}

TEST(DefaultTier, EveryStubAnswersItsValueAndTouchesNoArgument) {
  for (const Row& row : stub_table())
    for (const char* name : row.names) expect_stub_answer(std::string("mCLDefaultAPI_") + name, row.expected);
}

TEST(DefaultTier, TabledEntryPointsAnswerWithTheirStubBeforeBinding) {
  int tabled = 0;
  for (const Row& row : stub_table())
    for (const char* name : row.names)
      if (is_tabled(name)) {
        expect_stub_answer(name, row.expected);
        ++tabled;
      }
  EXPECT_EQ(tabled, 155);
}

}  // namespace
