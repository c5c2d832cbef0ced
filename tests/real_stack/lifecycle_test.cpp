// The whole real stack at the edges of a process's life: calls from exit
// handlers and static destructors, fork() while another thread is inside the
// library, and a context property that names no platform. Each scenario that
// could crash or hang runs in a child process with an alarm.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_test_support.h"

namespace {

using kx_test::how_child_ends;

bool have_platform() {
  cl_uint count = 0;
  return clGetPlatformIDs(0, nullptr, &count) == CL_SUCCESS && count > 0;
}

// What the system loader answers at any time: the first platform and its name.
bool platform_answers() {
  cl_platform_id platform = nullptr;
  char name[256] = {};
  return clGetPlatformIDs(1, &platform, nullptr) == CL_SUCCESS &&
         clGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof name, name, nullptr) == CL_SUCCESS && name[0];
}

void call_at_exit() {
  if (!platform_answers()) std::_Exit(3);
}

struct CallsInItsDestructor {
  ~CallsInItsDestructor() { call_at_exit(); }
};

// Registered before the first call, the handler runs after everything the
// first call set up has had its own chance to be torn down.
TEST(Lifecycle, AnExitHandlerRegisteredBeforeTheFirstCallGetsAnswers) {
  if (!have_platform()) GTEST_SKIP() << "no OpenCL platform for this architecture";
  EXPECT_EQ(how_child_ends([] {
              std::atexit(call_at_exit);
              if (!platform_answers()) std::_Exit(4);
            }),
            "exit 0");
}

TEST(Lifecycle, AStaticDestructorGetsAnswers) {
  if (!have_platform()) GTEST_SKIP() << "no OpenCL platform for this architecture";
  EXPECT_EQ(how_child_ends([] {
              static CallsInItsDestructor caller;
              if (!platform_answers()) std::_Exit(4);
            }),
            "exit 0");
}

TEST(Lifecycle, ForkWhileAnotherThreadIsInsideCalls) {
  if (!have_platform()) GTEST_SKIP() << "no OpenCL platform for this architecture";
  cl_platform_id platform = nullptr;
  ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // Discovery opens the vendor libraries each time, which the sanitizers'
  // runtimes cannot fork in the middle of (their own locks, in dlopen and
  // in the allocator).
  busy.emplace_back([&] {  // discovery and binding
    while (!stop) platform_answers();
  });
#endif
  for (int t = 0; t < 2; ++t)
    busy.emplace_back([&] {  // locked calls, mostly inside the driver
      char name[256];
      while (!stop) clGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof name, name, nullptr);
    });
  std::vector<std::string> ends;
  for (int i = 0; i < 30 && (ends.empty() || ends.back() == "exit 0"); ++i)
    ends.push_back(how_child_ends([] { std::_Exit(platform_answers() ? 0 : 3); }, 10));
  stop = true;
  for (auto& thread : busy) thread.join();
  for (std::size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i], "exit 0") << "fork " << i;
}

// CL_CONTEXT_PLATFORM naming something that is not a platform: refused, as
// the system loader refuses it, without being dereferenced.
TEST(Lifecycle, AContextPropertyThatNamesNoPlatformIsRefused) {
  if (!have_platform()) GTEST_SKIP() << "no OpenCL platform for this architecture";
  long not_a_platform[8] = {};
  const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, cl_context_properties(&not_a_platform), 0};
  cl_device_id device = nullptr;
  cl_platform_id platform = nullptr;
  ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
  cl_int status = CL_SUCCESS;
  EXPECT_EQ(clCreateContext(properties, 1, &device, nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, CL_INVALID_PLATFORM);
  status = CL_SUCCESS;
  EXPECT_EQ(clCreateContextFromType(properties, CL_DEVICE_TYPE_ALL, nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, CL_INVALID_PLATFORM);
  std::size_t size = 0;
  EXPECT_EQ(clGetGLContextInfoKHR(properties, CL_CURRENT_DEVICE_FOR_GL_CONTEXT_KHR, 0, nullptr, &size),
            CL_INVALID_PLATFORM);
}

}  // namespace
