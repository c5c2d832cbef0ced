// A small image pipeline of four kernels on the first OpenCL device: fill,
// scale, blur and a checksum, each launched a few times with work of its
// own size, so that a profile has kernels of clearly different device times
// beside transfers. Checks its result and prints how long it took. An
// ordinary OpenCL program: it knows nothing of the library underneath.
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* kSource = R"(
kernel void fill(global float* image, float value) {
  image[get_global_id(0)] = value;
}
kernel void scale(global float* image, float factor) {
  size_t i = get_global_id(0);
  float v = image[i];
  for (int k = 0; k < 8; ++k) v = v * factor + 0.125f;
  image[i] = v;
}
kernel void blur(global const float* in, global float* out, int radius) {
  int i = get_global_id(0), n = get_global_size(0);
  float sum = 0;
  for (int k = -radius; k <= radius; ++k) sum += in[clamp(i + k, 0, n - 1)];
  out[i] = sum / (2 * radius + 1);
}
kernel void checksum(global const float* image, global float* sums, int row) {
  size_t r = get_global_id(0);
  float sum = 0;
  for (int k = 0; k < row; ++k) sum += image[r * row + k];
  sums[r] = sum;
}
)";

[[noreturn]] void fail(const char* what, cl_int status) {
  std::fprintf(stderr, "multi_kernel: %s failed: %d\n", what, status);
  std::exit(1);
}

void check(cl_int status, const char* what) {
  if (status != CL_SUCCESS) fail(what, status);
}

template <typename T>
void arg(cl_kernel kernel, cl_uint index, const T& value) {
  check(clSetKernelArg(kernel, index, sizeof value, &value), "clSetKernelArg");
}

void launch(cl_command_queue queue, cl_kernel kernel, size_t size) {
  check(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &size, nullptr, 0, nullptr, nullptr),
        "clEnqueueNDRangeKernel");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1u << 20;
  const size_t row = 256;
  if (n < row || n % row) {
    std::fprintf(stderr, "multi_kernel: the element count must be a multiple of %zu\n", row);
    return 2;
  }
  const auto begin = std::chrono::steady_clock::now();

  cl_platform_id platform;
  check(clGetPlatformIDs(1, &platform, nullptr), "clGetPlatformIDs");
  cl_device_id device;
  check(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), "clGetDeviceIDs");
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
  check(status, "clCreateContext");
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, device, nullptr, &status);
  check(status, "clCreateCommandQueueWithProperties");
  cl_program program = clCreateProgramWithSource(context, 1, &kSource, nullptr, &status);
  check(status, "clCreateProgramWithSource");
  check(clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr), "clBuildProgram");
  cl_kernel fill = clCreateKernel(program, "fill", &status);
  cl_kernel scale = clCreateKernel(program, "scale", &status);
  cl_kernel blur = clCreateKernel(program, "blur", &status);
  cl_kernel checksum = clCreateKernel(program, "checksum", &status);
  check(status, "clCreateKernel");

  // The largest launch of checksum, where the device reports one (only
  // custom devices and built-in kernels do; others answer CL_INVALID_VALUE).
  size_t global_limit[3] = {};
  bool limited = clGetKernelWorkGroupInfo(checksum, device, CL_KERNEL_GLOBAL_WORK_SIZE, sizeof global_limit,
                                          global_limit, nullptr) == CL_SUCCESS;
  if (limited && global_limit[0] < n / row) fail("checksum's launch size", CL_INVALID_GLOBAL_WORK_SIZE);

  cl_mem a = clCreateBuffer(context, CL_MEM_READ_WRITE, n * sizeof(float), nullptr, &status);
  cl_mem b = clCreateBuffer(context, CL_MEM_READ_WRITE, n * sizeof(float), nullptr, &status);
  cl_mem sums = clCreateBuffer(context, CL_MEM_WRITE_ONLY, n / row * sizeof(float), nullptr, &status);
  check(status, "clCreateBuffer");

  // An upload, then fill a quarter of the image twice and the whole once.
  std::vector<float> image(n, 1.0f);
  check(clEnqueueWriteBuffer(queue, a, CL_TRUE, 0, n * sizeof(float), image.data(), 0, nullptr, nullptr),
        "clEnqueueWriteBuffer");
  arg(fill, 0, a), arg(fill, 1, 1.0f);
  launch(queue, fill, n / 4);
  launch(queue, fill, n / 4);
  launch(queue, fill, n);
  // Scale the image three times; blur it back and forth four times.
  arg(scale, 0, a), arg(scale, 1, 1.0f);
  for (int i = 0; i < 3; ++i) launch(queue, scale, n);
  const cl_int radius = 16;
  for (int i = 0; i < 4; ++i) {
    arg(blur, 0, i % 2 ? b : a), arg(blur, 1, i % 2 ? a : b), arg(blur, 2, radius);
    launch(queue, blur, n);
  }
  arg(checksum, 0, a), arg(checksum, 1, sums), arg(checksum, 2, cl_int(row));
  launch(queue, checksum, n / row);
  std::vector<float> result(n / row);
  check(clEnqueueReadBuffer(queue, sums, CL_TRUE, 0, result.size() * sizeof(float), result.data(), 0, nullptr, nullptr),
        "clEnqueueReadBuffer");
  check(clFinish(queue), "clFinish");

  // Each scale maps 1 to 1 * 1 + 8 * 0.125 more, blurring a constant keeps it.
  const float expected = float(row) * 4.0f;
  size_t wrong = 0;
  for (float s : result) wrong += s != expected;

  for (cl_mem m : {a, b, sums}) clReleaseMemObject(m);
  for (cl_kernel k : {fill, scale, blur, checksum}) clReleaseKernel(k);
  clReleaseProgram(program);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  std::printf("elements: %zu, kernels: 4, launches: 11\n", n);
  std::printf("result:   %s\ntime:     %.3f ms\n", wrong ? "WRONG" : "all correct", ms);
  return wrong ? 1 : 0;
}
