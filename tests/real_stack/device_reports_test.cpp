// The device report of real programs against what they did, through the
// whole stack: a row per dispatch shape with the sizes the program chose,
// transfers with the bytes it asked for, and each queue's busy time. Each
// case runs its program in a child, from its first OpenCL call to its exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kx_test::read_text;

// A program run with the profiler on, in a fresh folder kept when a check
// failed.
struct ProgramRun {
  ~ProgramRun() {
    std::error_code ignored;
    if (!folder.empty() && !::testing::Test::HasFailure()) fs::remove_all(folder, ignored);
  }
  fs::path folder;
  std::string ended, findings;
  std::string file(const char* name) const { return read_text(folder / name); }
};

// Runs `program` (which returns what it found wrong, or "") profiled.
void run_profiled(ProgramRun& run, const std::function<std::string()>& program, const std::string& extra = "") {
  char pattern[] = "/tmp/kx-device-reports-XXXXXX";
  run.folder = mkdtemp(pattern);
  std::string properties =
      "debug.dvk.log_file=" + (run.folder / "log").string() +
      ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + run.folder.string() + extra;
  run.ended = kx_test::how_child_ends(
      [&] {
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        std::ofstream(run.folder / "findings") << program();
      },
      120, "the profiled program");
  run.findings = read_text(run.folder / "findings");
}

using kx_test::report_section;

const char* kSource =
    "kernel void add(global int* data) { data[get_global_id(0)] += 1; }\n"
    "kernel void touch(global int* data) {\n"
    "  size_t x = get_global_id(0) - get_global_offset(0), y = get_global_id(1) - get_global_offset(1);\n"
    "  data[y * get_global_size(0) + x] += 2;\n"
    "}\n";

// A context, an in-order queue and both kernels of kSource.
struct TwoKernels {
  kx_test::Device d;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel add = nullptr, touch = nullptr;
  bool make() {
    cl_int status;
    if (!kx_test::first_device(&d)) return false;
    context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
    queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
    program = clCreateProgramWithSource(context, 1, &kSource, nullptr, &status);
    if (clBuildProgram(program, 1, &d.device, "-cl-std=CL1.2", nullptr, nullptr) != CL_SUCCESS) return false;
    add = clCreateKernel(program, "add", &status);
    touch = clCreateKernel(program, "touch", &status);
    return queue && add && touch;
  }
  void release() {
    clReleaseKernel(add);
    clReleaseKernel(touch);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
  }
};

TEST(DeviceReports, ShapesAndTransfersAreTheProgramsOwn) {
  KX_REQUIRE_DEVICE();
  ProgramRun run;
  run_profiled(run, [] {
    TwoKernels s;
    if (!s.make()) return std::string("setup failed");
    cl_int status;
    const size_t n = 4096;
    cl_mem a = clCreateBuffer(s.context, CL_MEM_READ_WRITE, n * sizeof(int), nullptr, &status);
    cl_mem b = clCreateBuffer(s.context, CL_MEM_READ_WRITE, n * sizeof(int), nullptr, &status);
    std::vector<int> host(n, 0);
    // Transfers of chosen sizes: 16384 written, 256 filled twice, 8192
    // copied, 1000 read, 4096 mapped, a rectangle of 16 x 4 bytes read.
    std::string wrong;
    auto ok = [&](cl_int result, const char* what) {
      if (result != CL_SUCCESS) wrong += std::string(what) + " failed; ";
    };
    ok(clEnqueueWriteBuffer(s.queue, a, CL_TRUE, 0, n * sizeof(int), host.data(), 0, nullptr, nullptr), "write");
    int zero = 0;
    ok(clEnqueueFillBuffer(s.queue, b, &zero, sizeof zero, 0, 256, 0, nullptr, nullptr), "fill");
    ok(clEnqueueFillBuffer(s.queue, b, &zero, sizeof zero, 256, 256, 0, nullptr, nullptr), "fill");
    ok(clEnqueueCopyBuffer(s.queue, a, b, 0, 0, 8192, 0, nullptr, nullptr), "copy");
    clSetKernelArg(s.add, 0, sizeof a, &a);
    clSetKernelArg(s.touch, 0, sizeof b, &b);
    // Shapes: add at 4096 by 64 three times and by 128 twice, at 1024 with
    // the local size left to the driver once; touch in two dimensions,
    // 64 x 32 by 8 x 4 at offset 16 x 2, twice.
    const size_t g4096 = 4096, g1024 = 1024, l64 = 64, l128 = 128;
    for (int i = 0; i < 3; ++i)
      ok(clEnqueueNDRangeKernel(s.queue, s.add, 1, nullptr, &g4096, &l64, 0, nullptr, nullptr), "add");
    for (int i = 0; i < 2; ++i)
      ok(clEnqueueNDRangeKernel(s.queue, s.add, 1, nullptr, &g4096, &l128, 0, nullptr, nullptr), "add");
    ok(clEnqueueNDRangeKernel(s.queue, s.add, 1, nullptr, &g1024, nullptr, 0, nullptr, nullptr), "add");
    const size_t global2[2] = {64, 32}, local2[2] = {8, 4}, offset2[2] = {16, 2};
    for (int i = 0; i < 2; ++i)
      ok(clEnqueueNDRangeKernel(s.queue, s.touch, 2, offset2, global2, local2, 0, nullptr, nullptr), "touch");
    ok(clEnqueueReadBuffer(s.queue, a, CL_TRUE, 0, 1000, host.data(), 0, nullptr, nullptr), "read");
    void* mapped = clEnqueueMapBuffer(s.queue, b, CL_TRUE, CL_MAP_READ, 0, 4096, 0, nullptr, nullptr, &status);
    ok(status, "map");
    if (mapped) ok(clEnqueueUnmapMemObject(s.queue, b, mapped, 0, nullptr, nullptr), "unmap");
    const size_t origin[3] = {0, 0, 0}, region[3] = {16, 4, 1};
    ok(clEnqueueReadBufferRect(s.queue, a, CL_TRUE, origin, origin, region, 64, 0, 16, 0, host.data(), 0, nullptr,
                               nullptr),
       "read rect");
    ok(clFinish(s.queue), "finish");
    if (host[0] != 6) wrong += "add ran " + std::to_string(host[0]) + " times; ";
    clReleaseMemObject(a);
    clReleaseMemObject(b);
    s.release();
    return wrong;
  });
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  std::string report = run.file("device_timing.txt");

  // Kernel, global, local, offset -> count, with each row's times.
  std::map<std::string, std::string> shapes;
  for (const auto& row : report_section(report, "Device timing by dispatch shape")) {
    ASSERT_EQ(row.size(), 10u) << report;
    shapes[row[0] + " " + row[1] + " " + row[2] + " " + row[3]] = row[4];
    EXPECT_EQ(row[9], "0") << "every launch timed, " << row[0];
    EXPECT_GT(std::stod(row[5]), 0) << "exec total of " << row[0];
    EXPECT_LE(std::stod(row[7]), std::stod(row[8])) << "min within max, " << row[0];
  }
  std::map<std::string, std::string> expected_shapes = {{"add 4096 64 0", "3"},
                                                        {"add 4096 128 0", "2"},
                                                        {"add 1024 auto 0", "1"},
                                                        {"touch 64x32 8x4 16,2",
                                                         "2"}};  // an offset is a point, not a size
  EXPECT_EQ(shapes, expected_shapes) << report;

  // Command -> count and bytes; bandwidth is bytes over execution time.
  struct Moved {
    std::string count, bytes;
    bool operator==(const Moved&) const = default;
  };
  std::map<std::string, Moved> transfers;
  for (const auto& row : report_section(report, "Device timing by transfer type (")) {
    ASSERT_EQ(row.size(), 7u) << report;
    EXPECT_EQ(row[1], "all");
    EXPECT_EQ(row[6], "0") << "every transfer timed, " << row[0];
    transfers[row[0]] = {row[2], row[3]};
    double bytes = std::stod(row[3]), exec_us = std::stod(row[4]), gb_per_s = std::stod(row[5]);
    ASSERT_GT(exec_us, 0) << row[0];
    EXPECT_NEAR(gb_per_s, bytes / (exec_us * 1e3), 0.0005 + gb_per_s * 1e-3) << row[0];
  }
  std::map<std::string, Moved> expected_transfers = {{"WriteBuffer", {"1", "16384"}}, {"FillBuffer", {"2", "512"}},
                                                     {"CopyBuffer", {"1", "8192"}},   {"ReadBuffer", {"1", "1000"}},
                                                     {"MapBuffer", {"1", "4096"}},    {"ReadBufferRect", {"1", "64"}}};
  for (const auto& [command, moved] : expected_transfers) {
    EXPECT_EQ(transfers[command].count, moved.count) << command << "\n" << report;
    EXPECT_EQ(transfers[command].bytes, moved.bytes) << command << "\n" << report;
  }
  EXPECT_EQ(transfers.size(), expected_transfers.size()) << "no other command is a transfer\n" << report;

  // By size, each command in the range of powers of 4 its bytes fall in.
  std::map<std::string, std::string> ranges;
  for (const auto& row : report_section(report, "Device timing by transfer type and size")) {
    ASSERT_EQ(row.size(), 11u) << report;  // "16 KiB - 64 KiB" is five fields
    ranges[row[0]] = row[1] + " " + row[2] + " " + row[3] + " " + row[4] + " " + row[5];
  }
  std::map<std::string, std::string> expected_ranges = {
      {"WriteBuffer", "16 KiB - 64 KiB"}, {"FillBuffer", "256 B - 1 KiB"}, {"CopyBuffer", "4 KiB - 16 KiB"},
      {"ReadBuffer", "256 B - 1 KiB"},    {"MapBuffer", "4 KiB - 16 KiB"}, {"ReadBufferRect", "64 B - 256 B"}};
  EXPECT_EQ(ranges, expected_ranges) << report;

  // One queue, busy no longer than the span of its commands.
  auto queues = report_section(report, "Device timing by queue");
  ASSERT_EQ(queues.size(), 1u) << report;
  const auto& q = queues[0];
  double busy = std::stod(q[q.size() - 4]), span = std::stod(q[q.size() - 3]);
  EXPECT_EQ(q[q.size() - 5], "16") << "8 launches, 7 transfers and an unmap";
  EXPECT_EQ(q[q.size() - 1], "0") << "untimed";
  EXPECT_GT(busy, 0);
  EXPECT_LE(busy, span + 1e-3);
}

TEST(DeviceReports, TheKernelOnlyViewHasNoShapes) {
  KX_REQUIRE_DEVICE();
  ProgramRun run;
  run_profiled(
      run,
      [] {
        TwoKernels s;
        if (!s.make()) return std::string("setup failed");
        cl_int status;
        cl_mem a = clCreateBuffer(s.context, CL_MEM_READ_WRITE, 4096, nullptr, &status);
        clSetKernelArg(s.add, 0, sizeof a, &a);
        const size_t global = 1024, local = 32;
        std::string wrong;
        if (clEnqueueNDRangeKernel(s.queue, s.add, 1, nullptr, &global, &local, 0, nullptr, nullptr) != CL_SUCCESS)
          wrong = "launch failed";
        clFinish(s.queue);
        clReleaseMemObject(a);
        s.release();
        return wrong;
      },
      ",debug.cl.profiler.dispatch_shapes=0");
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  std::string report = run.file("device_timing.txt");
  EXPECT_EQ(report.find("dispatch shape"), std::string::npos) << report;
  auto kernels = report_section(report, "Device timing by kernel");
  ASSERT_EQ(kernels.size(), 1u) << report;
  EXPECT_EQ(kernels[0][0], "add");
  EXPECT_EQ(kernels[0][1], "1");
}

// A launch may leave each of its size lists null (a null global size is an
// empty launch since OpenCL 2.1): the profiled call answers as the call does
// without the profiler, nothing is read through a null list, and a launch
// the driver accepts is a shape of its own, "none" where no global size
// was given.
TEST(DeviceReports, NullSizeListsAreShapesOfTheirOwn) {
  KX_REQUIRE_DEVICE();
  struct Case {
    const char* what;
    bool offset, global, local;
    const char* shape;  // global local offset, as the report shows them
  };
  const Case cases[] = {{"nothing given", false, false, false, "none auto 0"},
                        {"a global size", false, true, false, "256 auto 0"},
                        {"a global size and offset", true, true, false, "256 auto 8"},
                        {"a global and a local size", false, true, true, "256 16 0"},
                        {"a local size alone", false, false, true, "none 16 0"}};
  auto launches = [&] {
    TwoKernels s;
    if (!s.make()) return std::string("setup failed");
    cl_int status;
    cl_mem a = clCreateBuffer(s.context, CL_MEM_READ_WRITE, 4096 * sizeof(int), nullptr, &status);
    clSetKernelArg(s.add, 0, sizeof a, &a);
    const size_t global = 256, local = 16, offset = 8;
    std::string results;
    for (const Case& c : cases) {
      cl_int result =
          clEnqueueNDRangeKernel(s.queue, s.add, 1, c.offset ? &offset : nullptr, c.global ? &global : nullptr,
                                 c.local ? &local : nullptr, 0, nullptr, nullptr);
      results += std::string(c.what) + ": " + std::to_string(result) + "\n";
    }
    clFinish(s.queue);
    clReleaseMemObject(a);
    s.release();
    return results;
  };
  ProgramRun plain, profiled;
  run_profiled(plain, launches, ",debug.cl.profiler.device_timing=0,debug.cl.profiler.timeline=0");
  run_profiled(profiled, launches);
  ASSERT_EQ(plain.ended, "exit 0");
  ASSERT_EQ(profiled.ended, "exit 0") << "the profiled launches";
  EXPECT_EQ(profiled.findings, plain.findings);

  std::string report = profiled.file("device_timing.txt");
  std::map<std::string, int> shapes;
  for (const auto& row : report_section(report, "Device timing by dispatch shape")) {
    ASSERT_GE(row.size(), 5u) << report;
    shapes[row[1] + " " + row[2] + " " + row[3]] += std::stoi(row[4]);
  }
  std::istringstream results(plain.findings);
  std::string line;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(results, line));
    bool accepted = line.ends_with(": 0");
    EXPECT_EQ(shapes.count(c.shape), accepted ? 1u : 0u) << c.what << " (" << line << ")\n" << report;
    if (accepted) {
      EXPECT_EQ(shapes[c.shape], 1) << c.what << "\n" << report;
    }
  }
}

// Lines of `text` that hold something.
std::vector<std::string> nonblank_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST(DeviceReports, BuildsAFailedBuildsLogAndKernelFactsAreTheDriversOwn) {
  KX_REQUIRE_DEVICE();
  ProgramRun run;
  run_profiled(run, [&] {
    TwoKernels s;  // program 1, built with "-cl-std=CL1.2"
    if (!s.make()) return std::string("setup failed");
    std::string wrong;
    // Program 2 fails to build; the program reads the device's log itself.
    const char* broken = "kernel void broken(global int* data) { data[0] = undeclared_thing; }\n";
    cl_int status;
    cl_program bad = clCreateProgramWithSource(s.context, 1, &broken, nullptr, &status);
    if (clBuildProgram(bad, 1, &s.d.device, "-DWHY=1", nullptr, nullptr) != CL_BUILD_PROGRAM_FAILURE)
      wrong += "the broken program built; ";
    size_t size = 0;
    clGetProgramBuildInfo(bad, s.d.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    clGetProgramBuildInfo(bad, s.d.device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
    std::ofstream(run.folder / "build_log") << log.c_str();
    clReleaseProgram(bad);
    // Each kernel launched three times: its facts as the driver gives them.
    cl_mem a = clCreateBuffer(s.context, CL_MEM_READ_WRITE, 4096 * sizeof(int), nullptr, &status);
    std::ofstream facts(run.folder / "facts");
    for (cl_kernel k : {s.add, s.touch}) {
      clSetKernelArg(k, 0, sizeof a, &a);
      const size_t global[2] = {16, 16};
      for (int i = 0; i < 3; ++i)
        if (clEnqueueNDRangeKernel(s.queue, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr) != CL_SUCCESS)
          wrong += "a launch failed; ";
      char name[64] = "";
      clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof name, name, nullptr);
      size_t group = 0, multiple = 0;
      cl_ulong local = 0, priv = 0;
      clGetKernelWorkGroupInfo(k, s.d.device, CL_KERNEL_WORK_GROUP_SIZE, sizeof group, &group, nullptr);
      clGetKernelWorkGroupInfo(k, s.d.device, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof multiple, &multiple,
                               nullptr);
      clGetKernelWorkGroupInfo(k, s.d.device, CL_KERNEL_LOCAL_MEM_SIZE, sizeof local, &local, nullptr);
      clGetKernelWorkGroupInfo(k, s.d.device, CL_KERNEL_PRIVATE_MEM_SIZE, sizeof priv, &priv, nullptr);
      facts << name << " " << group << " " << multiple << " " << local << " " << priv << "\n";
    }
    clFinish(s.queue);
    clReleaseMemObject(a);
    s.release();
    return wrong;
  });
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  std::string report = run.file("device_timing.txt");

  // Both builds in order: the first with its kernels and options, the
  // failed one with its result.
  auto builds = report_section(report, "Program builds");
  ASSERT_EQ(builds.size(), 2u) << report;
  EXPECT_EQ((std::vector<std::string>{builds[0][0], builds[0][1], builds[0][2], builds[0][4], builds[0][5],
                                      builds[0][6]}),
            (std::vector<std::string>{"1", "clBuildProgram", "CL_SUCCESS", "no", "add;touch", "\"-cl-std=CL1.2\""}))
      << report;
  EXPECT_GT(std::stod(builds[0][3]), 0) << "the build's time";
  EXPECT_EQ((std::vector<std::string>{builds[1][0], builds[1][2], builds[1][5], builds[1][6]}),
            (std::vector<std::string>{"2", "CL_BUILD_PROGRAM_FAILURE", "-", "\"-DWHY=1\""}))
      << report;

  // The kernels' facts, once each, as the program read them itself.
  std::vector<std::string> facts;
  for (const auto& row : report_section(report, "Kernels at their first launch")) {
    std::string joined;
    for (const std::string& field : row) joined += (joined.empty() ? "" : " ") + field;
    facts.push_back(joined);
  }
  EXPECT_EQ(facts, nonblank_lines(run.file("facts"))) << report;

  // The error line, then one line naming program 2, its options and the
  // device, then the device's log line by line.
  std::vector<std::string> log = nonblank_lines(run.file("log"));
  auto named = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find(
               "clBuildProgram of program 2 failed (CL_BUILD_PROGRAM_FAILURE), options \"-DWHY=1\"; the build "
               "log on ") != std::string::npos;
  });
  ASSERT_NE(named, log.end()) << run.file("log");
  ASSERT_NE(named, log.begin());
  EXPECT_NE(named[-1].find("clBuildProgram: CL_BUILD_PROGRAM_FAILURE"), std::string::npos) << named[-1];
  std::vector<std::string> device_log = nonblank_lines(run.file("build_log"));
  ASSERT_FALSE(device_log.empty());
  EXPECT_NE(run.file("build_log").find("undeclared_thing"), std::string::npos) << "the compiler's own complaint";
  ASSERT_GE(std::size_t(log.end() - named - 1), device_log.size()) << run.file("log");
  for (std::size_t i = 0; i < device_log.size(); ++i) {
    const std::string& line = named[1 + std::ptrdiff_t(i)];
    std::string text = device_log[i].substr(0, 800);
    EXPECT_EQ(line.substr(line.size() - text.size()), text) << "log line " << i;
  }
}

TEST(DeviceReports, EachEnqueueFlowsToItsCommandAndQueuesAreBusyByTheUnionOfTheirCommands) {
  KX_REQUIRE_DEVICE();
  ProgramRun run;
  run_profiled(
      run,
      [] {
        TwoKernels s;
        if (!s.make()) return std::string("setup failed");
        cl_int status;
        // A second, out-of-order queue, whose commands may overlap.
        const cl_queue_properties out_of_order[] = {CL_QUEUE_PROPERTIES, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, 0};
        cl_command_queue other = clCreateCommandQueueWithProperties(s.context, s.d.device, out_of_order, &status);
        if (!other) other = clCreateCommandQueueWithProperties(s.context, s.d.device, nullptr, &status);
        const size_t n = 4096;  // small work: the arm64 build runs it under emulation
        cl_mem a = clCreateBuffer(s.context, CL_MEM_READ_WRITE, n * sizeof(int), nullptr, &status);
        cl_mem b = clCreateBuffer(s.context, CL_MEM_READ_WRITE, n * sizeof(int), nullptr, &status);
        std::vector<int> host(n, 0);
        std::string wrong;
        if (clEnqueueWriteBuffer(s.queue, a, CL_FALSE, 0, n * sizeof(int), host.data(), 0, nullptr, nullptr) !=
            CL_SUCCESS)
          wrong += "write failed; ";
        clSetKernelArg(s.add, 0, sizeof a, &a);
        clSetKernelArg(s.touch, 0, sizeof b, &b);
        const size_t global2[2] = {64, 64};
        for (int i = 0; i < 4; ++i) {
          if (clEnqueueNDRangeKernel(s.queue, s.add, 1, nullptr, &n, nullptr, 0, nullptr, nullptr) != CL_SUCCESS)
            wrong += "add failed; ";
          if (clEnqueueNDRangeKernel(other, s.touch, 2, nullptr, global2, nullptr, 0, nullptr, nullptr) != CL_SUCCESS)
            wrong += "touch failed; ";
        }
        cl_event read = nullptr;  // one event the program asks for itself
        if (clEnqueueReadBuffer(s.queue, a, CL_FALSE, 0, 64, host.data(), 0, nullptr, &read) != CL_SUCCESS)
          wrong += "read failed; ";
        clFinish(other);
        clWaitForEvents(1, &read);
        clReleaseEvent(read);
        clFinish(s.queue);
        clReleaseMemObject(a);
        clReleaseMemObject(b);
        clReleaseCommandQueue(other);
        s.release();
        return wrong;
      },
      ",debug.cl.profiler.timeline_json=1");  // the flows as the JSON form's events say them
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  json timeline = json::parse(run.file("timeline.json"));
  ASSERT_TRUE(timeline.is_array()) << "a streamed array of events";

  struct Slice {
    long long tid;
    double start, end;
    const json* event;
  };
  std::vector<Slice> calls, commands;
  std::map<long long, std::string> track_names;
  std::map<long long, std::map<std::string, const json*>> flows;  // id -> "s"/"f" -> event
  for (const json& e : timeline) {
    if (e["ph"] == "M" && e["name"] == "thread_name") track_names[e["tid"].get<long long>()] = e["args"]["name"];
    if (e["ph"] == "s" || e["ph"] == "f") {
      EXPECT_EQ(e["cat"], "flow");
      auto& ends = flows[e["id"].get<long long>()];
      EXPECT_FALSE(ends.count(e["ph"])) << "one start and one end per flow: " << e;
      ends[e["ph"]] = &e;
      if (e["ph"] == "f") {
        EXPECT_EQ(e["bp"], "e") << "bound to the command's own slice";
      }
    }
    if (e["ph"] != "X") continue;
    double ts = e["ts"].get<double>();
    Slice slice{e["tid"].get<long long>(), ts, ts + e["dur"].get<double>(), &e};
    (e["cat"] == "api" ? calls : commands).push_back(slice);
  }
  // The slice of `slices` on `tid` that one end of a flow names: a flow
  // starts where its call begins (calls of one thread never overlap) and
  // ends in the middle of its command (so that one command holds it even
  // where the commands of an out-of-order queue overlap).
  auto holding = [](const std::vector<Slice>& slices, long long tid, double ts, bool at_start) -> const Slice* {
    const Slice* found = nullptr;
    for (const Slice& s : slices)
      if (s.tid == tid && std::abs((at_start ? s.start : (s.start + s.end) / 2) - ts) < 0.0011) {
        if (found) return nullptr;  // two would make the flow ambiguous
        found = &s;
      }
    return found;
  };
  ASSERT_EQ(commands.size(), 10u) << "a write, 8 launches and a read, each a command";
  EXPECT_EQ(flows.size(), commands.size()) << "a flow per command";
  std::map<const json*, int> ends_at;
  for (const auto& [id, ends] : flows) {
    ASSERT_TRUE(ends.count("s") && ends.count("f")) << "flow " << id;
    const json& s = *ends.at("s");
    const json& f = *ends.at("f");
    const Slice* call = holding(calls, s["tid"], s["ts"].get<double>(), true);
    const Slice* command = holding(commands, f["tid"], f["ts"].get<double>(), false);
    ASSERT_TRUE(call && command) << "flow " << id << " starts in one call and ends in one command: " << s << f;
    const json& c = *call->event;
    const json& d = *command->event;
    EXPECT_EQ(c["name"].get<std::string>(), "clEnqueue" + d["cat"].get<std::string>()) << "flow " << id;
    if (d["cat"] == "NDRangeKernel") {
      EXPECT_EQ(c["args"]["kernel"], d["name"]) << "flow " << id;
    }
    ++ends_at[command->event];
  }
  EXPECT_EQ(ends_at.size(), commands.size()) << "each command ends one flow";
  // As many enqueue calls as commands: none was left without its flow.
  std::size_t enqueues = std::size_t(std::count_if(calls.begin(), calls.end(), [](const Slice& s) {
    return s.event->at("name").get<std::string>().rfind("clEnqueue", 0) == 0;
  }));
  EXPECT_EQ(enqueues, commands.size());

  // Each queue's busy time is the union of its commands' runs, its span
  // from the first start to the last end. The trace places a queue's
  // commands with its clock's offset as known when each was written (where
  // the platform gives no device-and-host timer, bounds that tighten as
  // commands come), so the facts read from it are those the offset does not
  // move: the runs' lengths. The in-order queue's commands never overlap:
  // its busy time is their sum; the other's lies between the longest and
  // the sum; a span holds its busy time.
  std::map<std::string, std::vector<double>> by_queue;
  for (const Slice& s : commands) by_queue[track_names[s.tid]].push_back(s.end - s.start);
  std::string report = run.file("device_timing.txt");
  auto rows = report_section(report, "Device timing by queue");
  ASSERT_EQ(rows.size(), 2u) << report;
  for (const auto& row : rows) {
    std::string name;
    for (std::size_t i = 0; i + 5 < row.size(); ++i) name += (i ? " " : "") + row[i];
    ASSERT_TRUE(by_queue.count(name)) << name << "\n" << report;
    const std::vector<double>& runs = by_queue[name];
    double sum = 0, longest = 0;
    for (double length : runs) sum += length, longest = std::max(longest, length);
    const double tolerance = 0.002 * double(runs.size());  // each length to the nanosecond, in microseconds
    const double busy = std::stod(row[row.size() - 4]), span = std::stod(row[row.size() - 3]);
    EXPECT_EQ(row[row.size() - 5], std::to_string(runs.size())) << name;
    if (name.rfind("queue 1 ", 0) == 0) {
      EXPECT_NEAR(busy, sum, tolerance) << name << ": in order, its commands one after another";
    } else {
      EXPECT_GE(busy, longest - tolerance) << name;
      EXPECT_LE(busy, sum + tolerance) << name;
    }
    EXPECT_GE(span, busy - 0.002) << name;
    EXPECT_NEAR(std::stod(row[row.size() - 2]), span > 0 ? 100.0 * busy / span : 0, 0.051) << name << " utilisation";
    EXPECT_EQ(row[row.size() - 1], "0") << name << " untimed";
  }
}

}  // namespace
