// A program for the launcher's tests: runs two kernels, "fill" and
// "add_one", the numbers of times it is told, checks the result and then
// may start a second profiled process (itself, named second_program, running
// fill once), exit with a chosen status or end by a chosen signal.
// usage: launched_program <fill count> <add_one count> [--spawn] [--exit N] [--signal N]
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char* kSource = R"(
kernel void fill(global int* data, int value) { data[get_global_id(0)] = value; }
kernel void add_one(global int* data) { data[get_global_id(0)] += 1; }
)";

void check(cl_int status, const char* what) {
  if (status == CL_SUCCESS) return;
  std::fprintf(stderr, "launched_program: %s failed: %d\n", what, status);
  std::exit(1);
}

// Runs the kernels and checks every element: 7 after the fills, one more
// per add_one.
void run_kernels(int fills, int adds) {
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
  check(status, "clCreateKernel");
  cl_kernel add_one = clCreateKernel(program, "add_one", &status);
  check(status, "clCreateKernel");
  const size_t n = 1024;
  cl_mem data = clCreateBuffer(context, CL_MEM_READ_WRITE, n * sizeof(cl_int), nullptr, &status);
  check(status, "clCreateBuffer");
  const cl_int seven = 7;
  check(clSetKernelArg(fill, 0, sizeof data, &data), "clSetKernelArg");
  check(clSetKernelArg(fill, 1, sizeof seven, &seven), "clSetKernelArg");
  check(clSetKernelArg(add_one, 0, sizeof data, &data), "clSetKernelArg");
  for (int i = 0; i < fills; ++i)
    check(clEnqueueNDRangeKernel(queue, fill, 1, nullptr, &n, nullptr, 0, nullptr, nullptr), "fill");
  for (int i = 0; i < adds; ++i)
    check(clEnqueueNDRangeKernel(queue, add_one, 1, nullptr, &n, nullptr, 0, nullptr, nullptr), "add_one");
  std::vector<cl_int> out(n);
  check(clEnqueueReadBuffer(queue, data, CL_TRUE, 0, n * sizeof(cl_int), out.data(), 0, nullptr, nullptr),
        "clEnqueueReadBuffer");
  for (cl_int value : out)
    if (fills > 0 && value != seven + adds) {
      std::fprintf(stderr, "launched_program: wrong result %d\n", value);
      std::exit(1);
    }
  clReleaseMemObject(data);
  clReleaseKernel(add_one);
  clReleaseKernel(fill);
  clReleaseProgram(program);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
}

// Itself again under another name, running fill once; its status.
int run_second_process() {
  pid_t child = fork();
  if (child == 0) {
    char name[] = "second_program", one[] = "1", zero[] = "0";
    char* argv[] = {name, one, zero, nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: launched_program <fills> <adds> [--spawn] [--exit N] [--signal N]\n");
    return 2;
  }
  const int fills = std::atoi(argv[1]), adds = std::atoi(argv[2]);
  bool spawn = false;
  int exit_status = 0, end_signal = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--spawn") == 0) spawn = true;
    else if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) exit_status = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--signal") == 0 && i + 1 < argc) end_signal = std::atoi(argv[++i]);
  }
  if (fills + adds > 0) run_kernels(fills, adds);
  if (spawn && run_second_process() != 0) {
    std::fprintf(stderr, "launched_program: the second process failed\n");
    return 1;
  }
  std::printf("launched_program: %d fills, %d adds: correct\n", fills, adds);
  std::fflush(stdout);
  if (end_signal) {
    signal(end_signal, SIG_DFL);
    raise(end_signal);
  }
  return exit_status;
}
