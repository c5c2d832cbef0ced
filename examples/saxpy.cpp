// saxpy over a few million elements on the first OpenCL device: builds the
// kernel from source, runs it, checks every result and prints the platform,
// the device and the time taken. An ordinary OpenCL program: it knows nothing
// of the library underneath.
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The parameter order is fixed by main, which sets arguments 0 to 3 as a, x, y and out by index.
const char* kSource = R"(
kernel void saxpy(float a, global const float* x, global const float* y, global float* out) {
  size_t i = get_global_id(0);
  out[i] = a * x[i] + y[i];
}
)";

// Exits the process at once, so callers need no path for a failed call, and the objects made so
// far are not released one by one.
[[noreturn]] void fail(const char* what, cl_int status) {
  std::fprintf(stderr, "saxpy: %s failed: %d\n", what, status);
  std::exit(1);
}

void check(cl_int status, const char* what) {
  if (status != CL_SUCCESS) fail(what, status);
}

// A string property of a platform or device, read with its size first.
template <typename Object, typename Info>
std::string info_text(cl_int (*get_info)(Object, Info, size_t, void*, size_t*), Object object,
                      std::type_identity_t<Info> what) {
  // The reported size counts the terminating NUL, so a four-letter name gives 5; returning through
  // c_str() drops that extra byte from the string.
  size_t size = 0;
  check(get_info(object, what, 0, nullptr, &size), "clGet*Info");
  std::string text(size, '\0');
  check(get_info(object, what, size, text.data(), nullptr), "clGet*Info");
  return text.c_str();
}

}  // namespace

int main(int argc, char** argv) {
  // The default is 4 * 1,048,576 = 4,194,304 elements. Text that is no number reads as 0, and the
  // run then ends at the first clCreateBuffer, which refuses a size of zero.
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4u << 20;
  const float a = 2.5f;

  cl_platform_id platform;
  cl_uint platforms = 0;
  check(clGetPlatformIDs(1, &platform, &platforms), "clGetPlatformIDs");
  cl_device_id device;
  check(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), "clGetDeviceIDs");
  std::printf("platform: %s (%s)\n", info_text(clGetPlatformInfo, platform, CL_PLATFORM_NAME).c_str(),
              info_text(clGetPlatformInfo, platform, CL_PLATFORM_VERSION).c_str());
  std::printf("device:   %s\n", info_text(clGetDeviceInfo, device, CL_DEVICE_NAME).c_str());

  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
  check(status, "clCreateContext");
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, device, nullptr, &status);
  check(status, "clCreateCommandQueueWithProperties");
  cl_program program = clCreateProgramWithSource(context, 1, &kSource, nullptr, &status);
  check(status, "clCreateProgramWithSource");
  // The status is kept so that the compiler's log can be printed before fail, which does not
  // return.
  if ((status = clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr)) != CL_SUCCESS) {
    size_t size = 0;
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
    std::fprintf(stderr, "%s\n", log.c_str());
    fail("clBuildProgram", status);
  }
  cl_kernel kernel = clCreateKernel(program, "saxpy", &status);
  check(status, "clCreateKernel");

  std::vector<float> x(n), y(n), out(n);
  for (size_t i = 0; i < n; ++i) {
    // The inputs are multiples of 0.5 that a float holds exactly. For i = 1003, x is 3 * 0.5 = 1.5
    // and y is 2 - 3 = -1, so the result is 2.5 * 1.5 - 1 = 2.75.
    x[i] = float(i % 1000) * 0.5f;
    y[i] = float(i % 7) - 3.0f;
  }
  const size_t bytes = n * sizeof(float);
  // The clock starts after the build and the host fill, so the time covers buffer creation with
  // its copies, the launch and the read back.
  auto start = std::chrono::steady_clock::now();
  cl_mem x_buffer = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes, x.data(), &status);
  check(status, "clCreateBuffer");
  cl_mem y_buffer = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes, y.data(), &status);
  check(status, "clCreateBuffer");
  cl_mem out_buffer = clCreateBuffer(context, CL_MEM_WRITE_ONLY, bytes, nullptr, &status);
  check(status, "clCreateBuffer");
  // A buffer argument is passed as its cl_mem handle, so the size given is the handle's, not the
  // buffer's.
  check(clSetKernelArg(kernel, 0, sizeof a, &a), "clSetKernelArg");
  check(clSetKernelArg(kernel, 1, sizeof x_buffer, &x_buffer), "clSetKernelArg");
  check(clSetKernelArg(kernel, 2, sizeof y_buffer, &y_buffer), "clSetKernelArg");
  check(clSetKernelArg(kernel, 3, sizeof out_buffer, &out_buffer), "clSetKernelArg");
  check(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &n, nullptr, 0, nullptr, nullptr), "clEnqueueNDRangeKernel");
  // The queue was created without properties and so runs in order: this blocking read waits for
  // the kernel, and only then is out complete and the clock stopped.
  check(clEnqueueReadBuffer(queue, out_buffer, CL_TRUE, 0, bytes, out.data(), 0, nullptr, nullptr),
        "clEnqueueReadBuffer");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  size_t wrong = 0;
  // The tolerance is relative, about 0.000276 for 2.75. The 1e-6 term keeps it above zero where
  // the expected value is 0, as at i = 4000.
  for (size_t i = 0; i < n; ++i)
    if (std::fabs(out[i] - (a * x[i] + y[i])) > 1e-4f * std::fabs(a * x[i] + y[i]) + 1e-6f) ++wrong;

  clReleaseMemObject(out_buffer);
  clReleaseMemObject(y_buffer);
  clReleaseMemObject(x_buffer);
  clReleaseKernel(kernel);
  clReleaseProgram(program);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);

  std::printf("saxpy:    %zu elements in %.3f ms, %zu wrong\n", n, seconds * 1e3, wrong);
  // A mismatch also shows in the exit status, so a script need not read the output.
  if (wrong != 0) return 1;
  std::printf("result:   all correct\n");
  return 0;
}
