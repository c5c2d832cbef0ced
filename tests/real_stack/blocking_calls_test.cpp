// Blocking calls, callbacks and threads on the whole real stack: each pattern
// below returns at once through the system's loader, and must through the
// stack too. A case that hangs fails on its watchdog instead of stalling the
// suite.
#include <gtest/gtest.h>
#include <link.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_deadline.h"

namespace {

using namespace std::chrono_literals;

// Runs `body` and ends the process as failed when it does not return within
// the deadline of `limit` (kx_deadline.h): a deadlocked thread cannot be
// joined or cancelled.
template <typename Body>
void within(std::chrono::seconds limit, const char* what, Body body) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(kx_test::deadline(limit)) != std::future_status::ready) {
    std::fprintf(stderr, "hang: %s: %s did not return within its deadline, %lld s x %g\n",
                 kx_test::current_case().c_str(), what, (long long)limit.count(), kx_test::time_factor());
    std::fflush(stderr);
    std::_Exit(1);
  }
  done.get();
}

// The host driver's lock depth of the calling thread, through the driver's
// own checking entry.
int driver_lock_depth() {
  static auto* depth = [] {
    void* found = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
          const char* name = info->dlpi_name;
          std::size_t n = std::strlen(name);
          if (n >= 9 && std::strcmp(name + n - 9, "/libKX.so") == 0)
            *static_cast<void**>(out) = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
          return 0;
        },
        &found);
    return found ? reinterpret_cast<int (*)()>(dlsym(found, "kx_host_lock_depth")) : nullptr;
  }();
  return depth ? depth() : -1000;
}

class BlockingCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    cl_uint count = 0;
    if (clGetPlatformIDs(1, &platform_, &count) != CL_SUCCESS || count == 0 ||
        clGetDeviceIDs(platform_, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr) != CL_SUCCESS)
      GTEST_SKIP() << "no OpenCL device for this architecture";
    cl_int status;
    context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    queue_ = clCreateCommandQueueWithProperties(context_, device_, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    buffer_ = clCreateBuffer(context_, CL_MEM_READ_WRITE, kBytes, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
  }
  void TearDown() override {
    if (buffer_) clReleaseMemObject(buffer_);
    if (queue_) clReleaseCommandQueue(queue_);
    if (context_) clReleaseContext(context_);
    if (context_) {
      EXPECT_EQ(driver_lock_depth(), 0) << "lock and unlock did not pair";
    }
  }

  // A fill of the buffer gated by a fresh user event; returns the fill's event.
  cl_event gated_fill(cl_event* user) {
    cl_int status;
    *user = clCreateUserEvent(context_, &status);
    EXPECT_EQ(status, CL_SUCCESS);
    cl_event filled = nullptr;
    int pattern = 42;
    EXPECT_EQ(clEnqueueFillBuffer(queue_, buffer_, &pattern, sizeof pattern, 0, kBytes, 1, user, &filled), CL_SUCCESS);
    return filled;
  }

  // Completes `user` from another thread after a pause long enough for the
  // caller to be blocked by then.
  std::thread complete_later(cl_event user) {
    return std::thread([user] {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(clSetUserEventStatus(user, CL_COMPLETE), CL_SUCCESS);
    });
  }

  static constexpr size_t kBytes = 4096;
  cl_platform_id platform_ = nullptr;
  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  cl_command_queue queue_ = nullptr;
  cl_mem buffer_ = nullptr;
};

// The three ways of waiting on a command, each released by a user event that
// another thread completes while this one waits.
enum class Wait { kWaitForEvents, kFinish, kBlockingRead, kWaitForSubmission };
const char* const kWaitNames[] = {"clWaitForEvents", "clFinish", "BlockingRead", "clEventWaitForSubmissionMERO"};

class WaitReleasedByAnotherThread : public BlockingCalls, public ::testing::WithParamInterface<Wait> {};

TEST_P(WaitReleasedByAnotherThread, Returns) {
  cl_event user;
  cl_event filled = gated_fill(&user);
  std::thread setter = complete_later(user);
  within(30s, "the wait", [&] {
    switch (GetParam()) {
      case Wait::kWaitForEvents: EXPECT_EQ(clWaitForEvents(1, &filled), CL_SUCCESS); break;
      case Wait::kFinish: EXPECT_EQ(clFinish(queue_), CL_SUCCESS); break;
      case Wait::kBlockingRead: {
        std::vector<int> data(kBytes / sizeof(int));
        EXPECT_EQ(clEnqueueReadBuffer(queue_, buffer_, CL_TRUE, 0, kBytes, data.data(), 1, &filled, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(data.front(), 42);
        EXPECT_EQ(data.back(), 42);
        break;
      }
      case Wait::kWaitForSubmission:
        EXPECT_EQ(clEventWaitForSubmissionMERO(filled), CL_SUCCESS);
        cl_int execution = CL_QUEUED;
        EXPECT_EQ(clGetEventInfo(filled, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof execution, &execution, nullptr),
                  CL_SUCCESS);
        EXPECT_LE(execution, CL_SUBMITTED);
        break;
    }
  });
  setter.join();
  within(30s, "clFinish", [&] { EXPECT_EQ(clFinish(queue_), CL_SUCCESS); });
  clReleaseEvent(filled);
  clReleaseEvent(user);
}
INSTANTIATE_TEST_SUITE_P(Each, WaitReleasedByAnotherThread,
                         ::testing::Values(Wait::kWaitForEvents, Wait::kFinish, Wait::kBlockingRead,
                                           Wait::kWaitForSubmission),
                         [](const auto& info) { return std::string(kWaitNames[int(info.param)]); });

// An event callback that calls the API (it releases a buffer and reads the
// event's context) while the application waits for that event's queue.
struct CallbackRecord {
  cl_mem to_release;
  std::atomic<int> calls{0};
  std::atomic<cl_int> status{1};
};

void CL_CALLBACK release_in_callback(cl_event event, cl_int, void* data) {
  auto* record = static_cast<CallbackRecord*>(data);
  cl_context context = nullptr;
  cl_int status = clGetEventInfo(event, CL_EVENT_CONTEXT, sizeof context, &context, nullptr);
  if (status == CL_SUCCESS) status = clReleaseMemObject(record->to_release);
  record->status = status;
  record->calls.fetch_add(1);
}

class CallbackDuringWait : public BlockingCalls, public ::testing::WithParamInterface<bool> {};

TEST_P(CallbackDuringWait, CallsTheApiAndTheWaitReturns) {
  const bool finish = GetParam();
  cl_int status;
  CallbackRecord record;
  record.to_release = clCreateBuffer(context_, CL_MEM_READ_WRITE, kBytes, nullptr, &status);
  ASSERT_EQ(status, CL_SUCCESS);
  int pattern = 7;
  cl_event filled;
  ASSERT_EQ(clEnqueueFillBuffer(queue_, buffer_, &pattern, sizeof pattern, 0, kBytes, 0, nullptr, &filled), CL_SUCCESS);
  ASSERT_EQ(clSetEventCallback(filled, CL_COMPLETE, release_in_callback, &record), CL_SUCCESS);
  within(30s, finish ? "clFinish" : "clWaitForEvents",
         [&] { EXPECT_EQ(finish ? clFinish(queue_) : clWaitForEvents(1, &filled), CL_SUCCESS); });
  // The callback may still be on its way on the platform's thread.
  within(30s, "the callback", [&] {
    while (record.calls.load() == 0) std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(record.calls.load(), 1);
  EXPECT_EQ(record.status.load(), CL_SUCCESS);
  clReleaseEvent(filled);
}
INSTANTIATE_TEST_SUITE_P(Each, CallbackDuringWait, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "clFinish" : "clWaitForEvents"); });

// A memory object's destructor callback that calls the API.
TEST_F(BlockingCalls, DestructorCallbackCallsTheApi) {
  cl_int status;
  cl_mem doomed = clCreateBuffer(context_, CL_MEM_READ_WRITE, kBytes, nullptr, &status);
  ASSERT_EQ(status, CL_SUCCESS);
  struct Seen {
    cl_device_id device;
    std::atomic<int> calls{0};
    std::atomic<cl_int> status{1};
  } seen;
  seen.device = device_;
  ASSERT_EQ(clSetMemObjectDestructorCallback(
                doomed,
                [](cl_mem, void* data) {
                  auto* s = static_cast<Seen*>(data);
                  char name[256];
                  s->status = clGetDeviceInfo(s->device, CL_DEVICE_NAME, sizeof name, name, nullptr);
                  s->calls.fetch_add(1);
                },
                &seen),
            CL_SUCCESS);
  within(30s, "clReleaseMemObject", [&] { EXPECT_EQ(clReleaseMemObject(doomed), CL_SUCCESS); });
  within(30s, "the destructor callback", [&] {
    while (seen.calls.load() == 0) std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(seen.status.load(), CL_SUCCESS);
}

// Locked calls on independent objects from many threads at once, each thread
// on its own context: all complete, and every reference count comes out right.
TEST_F(BlockingCalls, ManyThreadsMakeLockedCallsOnTheirOwnObjects) {
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<cl_context> contexts(kThreads);
  for (auto& c : contexts) {
    cl_int status;
    c = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
  }
  std::atomic<int> failures{0};
  within(120s, "the threads", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (clRetainContext(contexts[t]) != CL_SUCCESS) failures.fetch_add(1);
          if (i % 2 == 1 && clReleaseContext(contexts[t]) != CL_SUCCESS) failures.fetch_add(1);
        }
        if (driver_lock_depth() != 0) failures.fetch_add(1);
      });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(failures.load(), 0);
  for (cl_context c : contexts) {
    cl_uint count = 0;
    ASSERT_EQ(clGetContextInfo(c, CL_CONTEXT_REFERENCE_COUNT, sizeof count, &count, nullptr), CL_SUCCESS);
    EXPECT_EQ(count, 1u + kRounds / 2);
    for (cl_uint i = 0; i < count; ++i) clReleaseContext(c);
  }
}

}  // namespace
