// A program for the launcher's tests: runs two kernels, "fill" and
// "add_one", the numbers of times it is told, checks the result and then
// may start a second profiled process (itself, named second_program, running
// fill once), record the signals it is sent, exit with a chosen status or
// end by a chosen signal.
//   --wait-file F   after its first OpenCL call, makes F.ready and waits
//                   (at most a minute, then exits with 3) until F exists
//   --record-signals F  after the kernels, writes "ready <pid>" into F, then
//                   one line per signal it is sent, "<name> <how> <value>"
//                   (how: kernel, user or queue), until a SIGTERM (or a
//                   minute without a signal: then it exits with 3)
//   --failing-call  after the kernels, a call that fails (a release of no
//                   object), which the profiler logs
//   --stack-line T  after the kernels, T as one line of the stack's log,
//                   written as the OpenCL library writes its own: through
//                   the services library it loaded
// usage: launched_program <fill count> <add_one count> [--spawn] [--exit N] [--signal N]
//                         [--wait-file F] [--record-signals F] [--failing-call] [--stack-line T]
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* g_wait_file = nullptr;

const char* kSource = R"(
kernel void fill(global int* data, int value) { data[get_global_id(0)] = value; }
kernel void add_one(global int* data) { data[get_global_id(0)] += 1; }
)";

void check(cl_int status, const char* what) {
  if (status == CL_SUCCESS) return;
  std::fprintf(stderr, "launched_program: %s failed: %d\n", what, status);
  std::exit(1);
}

// Makes <path>.ready, then waits for <path>: the profiler is loaded by
// then, so a test may signal the process, then let it go on.
void wait_for_file(const char* path) {
  std::FILE* ready = std::fopen((std::string(path) + ".ready").c_str(), "w");
  if (ready) std::fclose(ready);
  struct stat info;
  for (int i = 0; stat(path, &info) != 0; ++i) {
    if (i == 6000) {
      std::fprintf(stderr, "launched_program: %s never came\n", path);
      std::exit(3);
    }
    const struct timespec tick { 0, 10000000 };
    nanosleep(&tick, nullptr);
  }
}

// The signals it records, blocked and taken one by one.
constexpr int kRecorded[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGUSR1,  SIGUSR2,
                             SIGPIPE, SIGALRM, SIGTERM, SIGCONT, SIGWINCH, SIGURG};

sigset_t recorded_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kRecorded) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

// Blocked from the start of main, so that every thread the platform starts
// (whose handlers might take them) blocks them too, and only sigtimedwait
// takes them.
void block_recorded() {
  sigset_t set = recorded_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void record_signals(const char* path) {
  sigset_t set = recorded_set();
  std::FILE* out = std::fopen(path, "a");
  if (!out) std::exit(4);
  std::fprintf(out, "ready %d\n", int(getpid()));
  std::fflush(out);
  for (;;) {
    siginfo_t info;
    // A test that failed sends no SIGTERM: a minute without a signal ends it.
    const struct timespec minute { 60, 0 };
    const int s = sigtimedwait(&set, &info, &minute);
    if (s < 0 && errno == EAGAIN) std::exit(3);
    if (s < 0) continue;
    const char* how = info.si_code == SI_KERNEL ? "kernel" : info.si_code == SI_QUEUE ? "queue" : "user";
    char name[32];
    if (s >= SIGRTMIN) std::snprintf(name, sizeof name, "RTMIN+%d", s - SIGRTMIN);
    else std::snprintf(name, sizeof name, "%s", sigabbrev_np(s));
    std::fprintf(out, "%s %s %d\n", name, how, info.si_code == SI_QUEUE ? info.si_value.sival_int : 0);
    std::fflush(out);
    if (s == SIGTERM) break;
  }
  std::fclose(out);
}

// Runs the kernels and checks every element: 7 after the fills, one more
// per add_one.
void run_kernels(int fills, int adds) {
  cl_platform_id platform;
  check(clGetPlatformIDs(1, &platform, nullptr), "clGetPlatformIDs");
  if (g_wait_file) wait_for_file(g_wait_file);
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

// One line through the services library's log, tagged as the OpenCL
// library tags its own; that library is found loaded, never loaded here.
void write_stack_line(const char* text) {
  void* services = dlopen("libdvk.so", RTLD_NOW | RTLD_NOLOAD);
  using Log = int(int, const char*, const void*, int, const char*, const char*, ...);
  auto* log = services ? reinterpret_cast<Log*>(dlsym(services, "os_alog")) : nullptr;
  if (!log) {
    std::fprintf(stderr, "launched_program: no services library's log\n");
    std::exit(1);
  }
  log(2, "Vireon-UNKNOWN", nullptr, __LINE__, "launched_program", "%s", text);
  dlclose(services);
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
  const char* record = nullptr;
  const char* stack_line = nullptr;
  bool failing_call = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--spawn") == 0) spawn = true;
    else if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) exit_status = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--signal") == 0 && i + 1 < argc) end_signal = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--wait-file") == 0 && i + 1 < argc) g_wait_file = argv[++i];
    else if (std::strcmp(argv[i], "--record-signals") == 0 && i + 1 < argc) record = argv[++i];
    else if (std::strcmp(argv[i], "--failing-call") == 0) failing_call = true;
    else if (std::strcmp(argv[i], "--stack-line") == 0 && i + 1 < argc) stack_line = argv[++i];
  }
  if (record) block_recorded();
  if (fills + adds > 0) run_kernels(fills, adds);
  if (failing_call && clReleaseMemObject(nullptr) != CL_INVALID_MEM_OBJECT) {
    std::fprintf(stderr, "launched_program: a release of no object did not fail\n");
    return 1;
  }
  if (stack_line) write_stack_line(stack_line);
  if (spawn && run_second_process() != 0) {
    std::fprintf(stderr, "launched_program: the second process failed\n");
    return 1;
  }
  std::printf("launched_program: %d fills, %d adds: correct\n", fills, adds);
  std::fflush(stdout);
  if (record) record_signals(record);
  if (end_signal) {
    signal(end_signal, SIG_DFL);
    raise(end_signal);
  }
  return exit_status;
}
