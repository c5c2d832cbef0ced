// Real programs profiled through the whole stack: the reference tools library
// of the build tree's vendor root on the shim tier, over the machine's own
// OpenCL platform. Each program runs in a child process from its first
// OpenCL call to its exit, when the profiler writes its reports; the parent
// reads them, and the trace the run streamed: with the independent checker
// (check_trace.py) for its tracks' counts, and the JSON form with a real
// JSON parser for what its events say.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"
#include "kx_trace_check.h"

namespace {

namespace fs = std::filesystem;
using kx_test::read_text;
using nlohmann::json;

// A program run with the profiler on: its output folder and log, how it
// ended, and what it noted itself (empty when every check passed).
struct ProfiledRun {
  ProfiledRun() = default;
  ProfiledRun(const ProfiledRun&) = delete;
  ~ProfiledRun() {
    std::error_code ignored;
    if (!folder.empty() && !::testing::Test::HasFailure()) fs::remove_all(folder, ignored);  // kept to look at
  }
  fs::path folder;
  std::string ended;
  std::string findings;
  std::string log() const { return read_text(folder / "log"); }
  std::string report(const char* name) const { return read_text(folder / name); }
  // The JSON form's events (with debug.cl.profiler.timeline_json=1).
  json timeline() const { return json::parse(read_text(folder / "timeline.json")); }
  // The trace as the checker counts it, in the form the run wrote. Flows
  // are paired by id (the flows' "unpaired"), not in the order written.
  kx_test::CheckedTrace trace() const {
    bool json_form = fs::exists(folder / "timeline.json");
    return kx_test::check_trace({folder / (json_form ? "timeline.json" : "trace.pftrace")}, json_form, true);
  }
  // The run's length in microseconds, as the log's summary gives it.
  double run_us() const {
    std::string text = log();
    std::size_t at = text.find("profile: ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 9) * 1000;
  }
  // The calls the host report counts.
  long host_calls() const {
    std::string text = report("host_timing.txt");
    return text.rfind("Host timing: ", 0) == 0 ? std::atol(text.c_str() + 13) : -1;
  }
};

// The trace's tracks of queues ("queue 1 (cpu)") and of threads (the rest).
const std::string kQueueTracks = "queue ";
long long thread_slices(const kx_test::CheckedTrace& trace) {
  return trace.sum("slices") - trace.sum("slices", kQueueTracks);
}
// Host calls nest on each thread's track: the Perfetto form puts a call that
// overlaps another without nesting on a lane of its own (the JSON form has
// no lanes: nesting_problems reads its events).
std::string thread_lanes(const kx_test::CheckedTrace& trace) {
  std::string extra;
  for (const auto& [name, track] : trace.tracks().items())
    if (name.rfind(kQueueTracks, 0) != 0 && track.contains("lanes") && track["lanes"] != 1)
      extra += name + " has " + track["lanes"].dump() + " lanes ";
  return extra;
}

// Runs `program` in a child with the two enabling settings (and `extra`
// properties), its reports and log in a fresh folder.
void run_profiled(ProfiledRun& run, const std::function<std::string()>& program, const std::string& extra = "",
                  bool profiler = true, unsigned seconds = 120) {
  char pattern[] = "/tmp/kx-profiled-XXXXXX";
  run.folder = mkdtemp(pattern);
  std::string properties = "debug.dvk.log_file=" + (run.folder / "log").string();
  if (profiler)
    properties += ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + run.folder.string();
  if (!extra.empty()) properties += "," + extra;
  run.ended = kx_test::how_child_ends(
      [&] {
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        std::string findings = program();
        std::ofstream(run.folder / "findings") << findings;
      },
      seconds, profiler ? "the profiled program" : "the program, unprofiled");
  run.findings = read_text(run.folder / "findings");
}

// In a profiled program: the value its properties give `key`.
std::string property(const std::string& key) {
  const char* properties = std::getenv("OPENCLWRAPPER_PROPERTIES");
  std::string list = properties ? properties : "";
  std::string value = list.substr(list.find(key + "=") + key.size() + 1);
  return value.substr(0, value.find(','));
}

using kx_test::Device;
using kx_test::first_device;

// Whether this machine has a device, asked in a child so that this process
// never binds the stack.
const char* kSource =
    "kernel void add(global int* data, int k) { data[get_global_id(0)] += k; }\n"
    "kernel void scale(global int* data, int k) { data[get_global_id(0)] *= k; }\n";

// A context, an in-order queue, both kernels and a buffer of `n` ints.
struct Program {
  Device d;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel add = nullptr, scale = nullptr;
  cl_mem buffer = nullptr;
  size_t n = 1024;

  bool make(const cl_queue_properties* queue_properties = nullptr) {
    cl_int status;
    if (!first_device(&d)) return false;
    context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
    queue = clCreateCommandQueueWithProperties(context, d.device, queue_properties, &status);
    program = clCreateProgramWithSource(context, 1, &kSource, nullptr, &status);
    if (clBuildProgram(program, 1, &d.device, nullptr, nullptr, nullptr) != CL_SUCCESS) return false;
    add = clCreateKernel(program, "add", &status);
    scale = clCreateKernel(program, "scale", &status);
    std::vector<int> zeros(n, 0);
    buffer = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, n * sizeof(int), zeros.data(), &status);
    int k = 1;
    for (cl_kernel kernel : {add, scale}) {
      clSetKernelArg(kernel, 0, sizeof buffer, &buffer);
      clSetKernelArg(kernel, 1, sizeof k, &k);
    }
    return queue && add && scale && buffer;
  }
  cl_int launch(cl_kernel kernel, cl_event* event = nullptr) {
    return clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &n, nullptr, 0, nullptr, event);
  }
  void release() {
    clReleaseMemObject(buffer);
    clReleaseKernel(add);
    clReleaseKernel(scale);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
  }
};

// Rows of a report table: first column -> the numbers after it.
std::map<std::string, std::vector<double>> table_rows(const std::string& text, const std::string& section = "") {
  std::map<std::string, std::vector<double>> rows;
  std::istringstream in(text);
  bool inside = section.empty();
  for (std::string line; std::getline(in, line);) {
    if (!section.empty() && line.rfind("Device timing by", 0) == 0) inside = line.rfind(section, 0) == 0;
    if (!inside) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    std::vector<double> numbers;
    for (double v; fields >> v;) numbers.push_back(v);
    if (!numbers.empty()) rows[name] = numbers;
  }
  return rows;
}

// The first number of a row (a count), or -1 when the row is missing.
double first_number(const std::map<std::string, std::vector<double>>& rows, const std::string& name) {
  auto found = rows.find(name);
  return found == rows.end() || found->second.empty() ? -1 : found->second[0];
}

// Host calls nest on each thread's track: a call that starts inside another
// ends inside it too.
std::string nesting_problems(const json& timeline) {
  std::map<long long, std::vector<std::pair<double, double>>> tracks;
  for (const json& e : timeline)
    if (e["ph"] == "X" && e["cat"] == "api")
      tracks[e["tid"].get<long long>()].push_back(
          {e["ts"].get<double>(), e["ts"].get<double>() + e["dur"].get<double>()});
  for (auto& [tid, events] : tracks) {
    std::sort(events.begin(), events.end());
    std::vector<double> open_ends;
    for (auto [start, end] : events) {
      // Times are whole nanoseconds; sums of microseconds in doubles are not.
      while (!open_ends.empty() && open_ends.back() <= start + 1e-4) open_ends.pop_back();
      if (!open_ends.empty() && end > open_ends.back() + 1e-3) return "overlap on thread " + std::to_string(tid);
      open_ends.push_back(end);
    }
  }
  return "";
}

std::size_t count_events(const json& timeline, const std::string& name, bool device) {
  return std::size_t(std::count_if(timeline.begin(), timeline.end(), [&](const json& e) {
    return e["ph"] == "X" && e["name"] == name && (e["cat"] != "api") == device;
  }));
}

// In each form of the trace: the reports' counts, the trace's tracks against
// them (one thread, one queue, a flow from each enqueue call to its
// command), and in the JSON form what the events say.
TEST(ProfiledProgram, ReportsEachFunctionAndKernelWithTheRightCountsAndAValidTimeline) {
  KX_REQUIRE_DEVICE();
  for (const char* form : {"", "debug.cl.profiler.timeline_json=1"}) {
    SCOPED_TRACE(form[0] ? form : "trace.pftrace");
    auto started = std::chrono::steady_clock::now();
    ProfiledRun run;
    run_profiled(
        run,
        [] {
          Program s;
          if (!s.make()) return std::string("setup failed");
          for (int i = 0; i < 5; ++i) s.launch(s.add);
          for (int i = 0; i < 3; ++i) s.launch(s.scale);
          clFinish(s.queue);
          std::vector<int> data(s.n);
          clEnqueueReadBuffer(s.queue, s.buffer, CL_TRUE, 0, s.n * sizeof(int), data.data(), 0, nullptr, nullptr);
          s.release();
          return std::string(data[7] == 5 ? "" : "wrong result");
        },
        form);
    double wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.ended, "exit 0");
    EXPECT_EQ(run.findings, "");

    auto host = table_rows(run.report("host_timing.txt"));
    for (auto [function, calls] : std::vector<std::pair<std::string, double>>{{"clEnqueueNDRangeKernel", 8},
                                                                              {"clCreateKernel", 2},
                                                                              {"clSetKernelArg", 4},
                                                                              {"clFinish", 1},
                                                                              {"clEnqueueReadBuffer", 1},
                                                                              {"clCreateBuffer", 1},
                                                                              {"clReleaseKernel", 2},
                                                                              {"clBuildProgram", 1}}) {
      ASSERT_TRUE(host.count(function)) << function << "\n" << run.report("host_timing.txt");
      EXPECT_EQ(host[function][0], calls) << function;
      EXPECT_GT(host[function][1], 0) << function << " total";
    }
    EXPECT_FALSE(host.count("clGetEventProfilingInfo")) << "the profiler's own reads are not the program's calls";

    auto kernels = table_rows(run.report("device_timing.txt"), "Device timing by kernel");
    auto commands = table_rows(run.report("device_timing.txt"), "Device timing by command type");
    ASSERT_TRUE(kernels.count("add") && kernels.count("scale")) << run.report("device_timing.txt");
    EXPECT_EQ(first_number(kernels, "add"), 5);
    EXPECT_EQ(first_number(kernels, "scale"), 3);
    for (const char* kernel : {"add", "scale"}) {
      EXPECT_GT(kernels[kernel][3], 0) << kernel << ": shortest execution";
      EXPECT_LE(kernels[kernel][4], wall_us) << kernel << ": longest execution";
      EXPECT_EQ(kernels[kernel].back(), 0) << kernel << ": untimed";
    }
    EXPECT_EQ(first_number(commands, "NDRangeKernel"), 8);
    EXPECT_EQ(first_number(commands, "ReadBuffer"), 1);

    // Every call on its thread's one track, nesting; every command timed on
    // its queue's, with a flow from its enqueue call.
    kx_test::CheckedTrace trace = run.trace();
    ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
    EXPECT_EQ(trace.tracks().size(), 2u) << trace.counts;
    EXPECT_EQ(thread_slices(trace), run.host_calls()) << trace.counts;
    EXPECT_EQ(thread_lanes(trace), "");
    EXPECT_EQ(trace.sum("slices", kQueueTracks), 9) << trace.counts;
    EXPECT_EQ(trace.sum("instants"), 0) << trace.counts;
    EXPECT_EQ(trace.flows("started"), 9) << trace.counts;
    EXPECT_EQ(trace.flows("ended"), 9) << trace.counts;
    EXPECT_EQ(trace.flows("unpaired"), 0) << trace.counts;
    if (!form[0]) continue;

    json timeline = run.timeline();
    // The array form: times are microseconds for every reader, with no
    // object around the events to carry a display unit that some readers
    // take as the unit of the times themselves.
    EXPECT_TRUE(timeline.is_array());
    EXPECT_EQ(read_text(run.folder / "timeline.json").find("displayTimeUnit"), std::string::npos);
    EXPECT_EQ(nesting_problems(timeline), "");
    EXPECT_EQ(count_events(timeline, "clEnqueueNDRangeKernel", false), 8u);
    EXPECT_EQ(count_events(timeline, "add", true), 5u);
    EXPECT_EQ(count_events(timeline, "scale", true), 3u);
    double end = run.run_us() + 1;  // the log gives it to the microsecond
    ASSERT_GT(end, 1) << run.log();
    std::size_t device_events = 0, names = 0;
    for (const json& e : timeline) {
      if (e["ph"] == "M") names += e["name"] == "thread_name" || e["name"] == "process_name";
      if (e["ph"] != "X" || e["cat"] == "api") continue;
      ++device_events;
      EXPECT_GE(e["args"]["queued"].get<double>(), 0) << e;
      EXPECT_LE(e["args"]["queued"].get<double>(), e["ts"].get<double>()) << e;
      EXPECT_LE(e["ts"].get<double>() + e["dur"].get<double>(), end) << e;
    }
    EXPECT_EQ(device_events, 9u);
    EXPECT_GE(names, 3u) << "the process, its thread and its queue are named";
    // Each launch's device command was queued while its enqueue call ran.
    std::vector<double> enqueue_starts, queued;
    for (const json& e : timeline) {
      if (e["name"] == "clEnqueueNDRangeKernel") enqueue_starts.push_back(e["ts"].get<double>());
      if (e["cat"] == "NDRangeKernel") queued.push_back(e["args"]["queued"].get<double>());
    }
    std::sort(enqueue_starts.begin(), enqueue_starts.end());
    std::sort(queued.begin(), queued.end());
    ASSERT_EQ(enqueue_starts.size(), queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i) EXPECT_GE(queued[i] + 50, enqueue_starts[i]) << i;
  }
}

TEST(ProfiledProgram, LogsErrorsByNameAndReportsWhatWasNotReleased) {
  KX_REQUIRE_DEVICE();
  ProfiledRun run;
  run_profiled(run, [] {
    Program s;
    if (!s.make()) return std::string("setup failed");
    std::string findings;
    if (clCreateBuffer(s.context, CL_MEM_READ_WRITE, 0, nullptr, nullptr) != nullptr)
      findings += "zero-size buffer made\n";
    size_t too_many[4] = {1, 1, 1, 1};
    if (clEnqueueNDRangeKernel(s.queue, s.add, 4, nullptr, too_many, nullptr, 0, nullptr, nullptr) !=
        CL_INVALID_WORK_DIMENSION)
      findings += "four dimensions accepted\n";
    cl_int status;
    clCreateBuffer(s.context, CL_MEM_READ_WRITE, 256, nullptr, &status);  // never released
    clCreateKernel(s.program, "scale", &status);                          // never released
    clFinish(s.queue);
    s.release();
    return findings;
  });
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  std::string log = run.log();
  EXPECT_NE(log.find("clCreateBuffer: CL_INVALID_BUFFER_SIZE ("), std::string::npos) << log;
  std::size_t launch = log.find("clEnqueueNDRangeKernel: CL_INVALID_WORK_DIMENSION (");
  ASSERT_NE(launch, std::string::npos) << log;
  std::string line = log.substr(launch, log.find('\n', launch) - launch);
  EXPECT_NE(line.find("kernel add"), std::string::npos) << line;
  EXPECT_NE(line.find("global [1, 1, 1, ...]"), std::string::npos) << line;

  std::string text = run.report("leaks.txt");
  EXPECT_NE(text.find("Leaks: 2 objects alive when this report was made"), std::string::npos) << text;
  std::set<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string type, made_by, count;
    fields >> type >> made_by >> count;
    rows.insert(type + " " + made_by + " " + count);
  }
  EXPECT_TRUE(rows.count("cl_mem clCreateBuffer 1")) << text;
  EXPECT_TRUE(rows.count("cl_kernel clCreateKernel 1")) << text;
}

// What a program can observe of its queues, events and reference counts.
std::string observations() {
  Program s;
  if (!s.make()) return "setup failed";
  std::ostringstream out;
  cl_command_queue_properties properties = 99;
  clGetCommandQueueInfo(s.queue, CL_QUEUE_PROPERTIES, sizeof properties, &properties, nullptr);
  size_t array_size = 99;
  clGetCommandQueueInfo(s.queue, CL_QUEUE_PROPERTIES_ARRAY, 0, nullptr, &array_size);
  out << "properties " << properties << ", array of " << array_size << " bytes\n";
  // The command waits for a user event, so that the platform's own
  // references to its event hold still while they are counted.
  cl_int status;
  cl_event gate = clCreateUserEvent(s.context, &status);
  cl_event event = nullptr;
  clEnqueueNDRangeKernel(s.queue, s.add, 1, nullptr, &s.n, nullptr, 1, &gate, &event);
  cl_uint refs = 0;
  clGetEventInfo(event, CL_EVENT_REFERENCE_COUNT, sizeof refs, &refs, nullptr);
  out << "event references while it waits " << refs << "\n";
  clSetUserEventStatus(gate, CL_COMPLETE);
  clWaitForEvents(1, &event);
  cl_ulong start = 0;
  out << "profiling info " << clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr)
      << "\n";
  // The platform lets go of its own references when it likes: the count
  // once it has held still for 50 ms.
  for (int still = 0, i = 0; still < 50 && i < 2000; ++i) {
    cl_uint now = 0;
    clGetEventInfo(event, CL_EVENT_REFERENCE_COUNT, sizeof now, &now, nullptr);
    still = now == refs ? still + 1 : 0;
    refs = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out << "event references once it is done " << refs << "\n";
  clReleaseEvent(gate);
  for (auto [name, object, query] : {std::tuple{"queue", (void*)s.queue, cl_uint(CL_QUEUE_REFERENCE_COUNT)},
                                     std::tuple{"context", (void*)s.context, cl_uint(CL_CONTEXT_REFERENCE_COUNT)},
                                     std::tuple{"kernel", (void*)s.add, cl_uint(CL_KERNEL_REFERENCE_COUNT)}}) {
    clFinish(s.queue);
    if (std::string(name) == "queue") clGetCommandQueueInfo(s.queue, query, sizeof refs, &refs, nullptr);
    if (std::string(name) == "context") clGetContextInfo(s.context, query, sizeof refs, &refs, nullptr);
    if (std::string(name) == "kernel") clGetKernelInfo(s.add, query, sizeof refs, &refs, nullptr);
    out << name << " references " << refs << "\n";
  }
  clReleaseEvent(event);
  // A queue that asks for profiling gets it.
  cl_queue_properties profiling[] = {CL_QUEUE_PROPERTIES, CL_QUEUE_PROFILING_ENABLE, 0};
  cl_command_queue timed = clCreateCommandQueueWithProperties(s.context, s.d.device, profiling, &status);
  clGetCommandQueueInfo(timed, CL_QUEUE_PROPERTIES, sizeof properties, &properties, nullptr);
  cl_event timed_event = nullptr;
  clEnqueueNDRangeKernel(timed, s.add, 1, nullptr, &s.n, nullptr, 0, nullptr, &timed_event);
  clWaitForEvents(1, &timed_event);
  out << "asked-for profiling: properties " << properties << ", info "
      << clGetEventProfilingInfo(timed_event, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr) << "\n";
  clReleaseEvent(timed_event);
  clReleaseCommandQueue(timed);
  s.release();
  return out.str();
}

TEST(ProfiledProgram, TheProgramSeesNoProfilingItDidNotAskFor) {
  KX_REQUIRE_DEVICE();
  ProfiledRun plain, profiled;
  run_profiled(plain, observations, "", false);
  run_profiled(profiled, observations);
  ASSERT_EQ(plain.ended, "exit 0");
  ASSERT_EQ(profiled.ended, "exit 0");
  EXPECT_NE(plain.findings.find("profiling info -7"), std::string::npos) << plain.findings;
  EXPECT_EQ(profiled.findings, plain.findings);
  // The profiler did time the command on the queue it made profiling-enabled.
  EXPECT_EQ(first_number(table_rows(profiled.report("device_timing.txt"), "Device timing by kernel"), "add"), 2);
}

TEST(ProfiledProgram, EightThreadsEnqueueingAtOnceAreAllCounted) {
  KX_REQUIRE_DEVICE();
  ProfiledRun run;
  run_profiled(run, [] {
    Program s;
    if (!s.make()) return std::string("setup failed");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        cl_int status;
        cl_command_queue queue = clCreateCommandQueueWithProperties(s.context, s.d.device, nullptr, &status);
        for (int i = 0; i < 100; ++i)
          failures +=
              clEnqueueNDRangeKernel(queue, s.add, 1, nullptr, &s.n, nullptr, 0, nullptr, nullptr) != CL_SUCCESS;
        failures += clFinish(queue) != CL_SUCCESS;
        clReleaseCommandQueue(queue);
      });
    for (auto& t : threads) t.join();
    s.release();
    return failures ? std::string("calls failed") : std::string();
  });
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  auto host = table_rows(run.report("host_timing.txt"));
  EXPECT_EQ(first_number(host, "clEnqueueNDRangeKernel"), 800);
  EXPECT_EQ(first_number(host, "clFinish"), 8);
  EXPECT_EQ(first_number(table_rows(run.report("device_timing.txt"), "Device timing by kernel"), "add"), 800);
  // Each thread a track of its own with its 103 calls (its queue made, its
  // launches, its finish, its queue released), nesting; each queue's
  // launches timed on its track, each with its flow.
  kx_test::CheckedTrace trace = run.trace();
  ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
  EXPECT_EQ(thread_slices(trace), run.host_calls()) << trace.counts;
  EXPECT_EQ(thread_lanes(trace), "");
  int enqueuing_threads = 0, queues = 0;
  for (const auto& [name, track] : trace.tracks().items()) {
    if (name.rfind(kQueueTracks, 0) == 0) queues += track["slices"] == 100;
    else enqueuing_threads += track["slices"] == 103;
  }
  EXPECT_EQ(enqueuing_threads, 8) << trace.counts;
  EXPECT_EQ(queues, 8) << trace.counts;
  EXPECT_EQ(trace.events(kQueueTracks), 800) << trace.counts;
  EXPECT_EQ(trace.flows("started"), 800) << trace.counts;
  EXPECT_EQ(trace.flows("unpaired"), 0) << trace.counts;
}

using SelectTarget = void (*)(int);

TEST(ProfiledProgram, CallsMadeWhileTheTierIsSwitchedOffAreNotCounted) {
  KX_REQUIRE_DEVICE();
  ProfiledRun run;
  run_profiled(
      run,
      [] {
        Program s;
        if (!s.make()) return std::string("setup failed");
        auto select = reinterpret_cast<SelectTarget>(dlsym(RTLD_DEFAULT, "mclToolsJumpTableSelectTarget"));
        if (!select) return std::string("no table switch");
        for (int i = 0; i < 4; ++i) s.launch(s.add);
        select(0);
        for (int i = 0; i < 10; ++i) s.launch(s.scale);
        clFinish(s.queue);
        select(1);
        for (int i = 0; i < 6; ++i) s.launch(s.scale);
        clFinish(s.queue);
        s.release();
        return std::string();
      },
      "debug.cl.profiler.call_log=1");
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  auto host = table_rows(run.report("host_timing.txt"));
  EXPECT_EQ(first_number(host, "clEnqueueNDRangeKernel"), 10);
  EXPECT_EQ(first_number(host, "clFinish"), 1);
  auto kernels = table_rows(run.report("device_timing.txt"), "Device timing by kernel");
  EXPECT_EQ(first_number(kernels, "add"), 4);
  EXPECT_EQ(first_number(kernels, "scale"), 6);
  // The trace has what the reports count: its calls, the ten launches' flows
  // and commands.
  kx_test::CheckedTrace trace = run.trace();
  ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
  EXPECT_EQ(thread_slices(trace), run.host_calls()) << trace.counts;
  EXPECT_EQ(trace.flows("started"), 10) << trace.counts;
  EXPECT_EQ(trace.flows("unpaired"), 0) << trace.counts;
  EXPECT_EQ(trace.sum("slices", kQueueTracks), 10) << trace.counts;
  // The call log has a line for each call the shim tier ran, and no other.
  std::string calls = run.report("calls.txt");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = calls.find(" clEnqueueNDRangeKernel(", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 10u) << calls;
}

TEST(ProfiledProgram, AStartPausedRunProfilesTheWindowTheSignalOpens) {
  KX_REQUIRE_DEVICE();
  ProfiledRun run;
  run_profiled(
      run,
      [] {
        Program s;
        if (!s.make()) return std::string("setup failed");
        for (int i = 0; i < 3; ++i) s.launch(s.add);
        clFinish(s.queue);
        // The switch is made on the profiler's own thread, which logs it.
        auto toggle = [&](const char* logged) {
          raise(SIGUSR2);
          while (read_text(property("debug.dvk.log_file")).find(logged) == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        toggle("profiling window opened");
        cl_int status;
        cl_command_queue queue = clCreateCommandQueueWithProperties(s.context, s.d.device, nullptr, &status);
        for (int i = 0; i < 5; ++i)
          clEnqueueNDRangeKernel(queue, s.scale, 1, nullptr, &s.n, nullptr, 0, nullptr, nullptr);
        clFinish(queue);
        toggle("profiling window closed");
        for (int i = 0; i < 2; ++i) s.launch(s.add);
        clFinish(queue);
        clReleaseCommandQueue(queue);
        s.release();
        return std::string();
      },
      "debug.cl.profiler.start_paused=1,debug.cl.profiler.window_signal=" + std::to_string(SIGUSR2));
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  auto host = table_rows(run.report("host_timing.txt"));
  EXPECT_EQ(first_number(host, "clEnqueueNDRangeKernel"), 5);
  EXPECT_EQ(first_number(host, "clFinish"), 1);
  EXPECT_FALSE(host.count("clBuildProgram")) << "made before the window";
  auto kernels = table_rows(run.report("device_timing.txt"), "Device timing by kernel");
  EXPECT_EQ(first_number(kernels, "scale"), 5);
  EXPECT_FALSE(kernels.count("add"));
}

// The files the process still has open in `folder`.
std::string open_files_in(const fs::path& folder) {
  std::string open;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(fd.path(), error);
    if (!error && target.parent_path() == folder) open += target.filename().string() + " ";
  }
  return open;
}

// A program that ends with exit() on a thread of its own, without clFinish,
// while its main thread is still inside the API: every command that
// completed has its device time, the reports are written once, and no file
// of the output folder is left open.
TEST(ProfiledProgram, ExitFromAnotherThreadWithoutFinishKeepsEveryCompletedCommand) {
  KX_REQUIRE_DEVICE();
  ProfiledRun run;
  run_profiled(run, [] {
    // Registered before the library's own handler, so it runs after it.
    std::atexit([] {
      fs::path out = property("debug.cl.profiler.output_dir");
      std::ofstream(out / "open_at_exit") << open_files_in(out);
    });
    Program s;
    if (!s.make()) return std::string("setup failed");
    for (int i = 0; i < 1001; ++i) s.launch(s.add);
    std::vector<int> data(s.n);
    clEnqueueReadBuffer(s.queue, s.buffer, CL_TRUE, 0, s.n * sizeof(int), data.data(), 0, nullptr, nullptr);
    cl_int status;
    cl_event never = clCreateUserEvent(s.context, &status);
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::exit(0);
    }).detach();
    clWaitForEvents(1, &never);  // still waiting when the other thread exits
    return std::string("the wait returned");
  });
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "") << "no findings are written: the program never returned";
  auto kernels = table_rows(run.report("device_timing.txt"), "Device timing by kernel");
  EXPECT_EQ(first_number(kernels, "add"), 1001);
  kx_test::CheckedTrace trace = run.trace();
  ASSERT_TRUE(trace.passed()) << trace.ended << ": " << trace.out;
  EXPECT_EQ(trace.sum("slices", kQueueTracks), 1001 + 1) << "the launches and the read\n" << trace.counts;
  std::string log = run.log();
  std::size_t first = log.find("reports written to");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("reports written to", first + 1), std::string::npos) << "written twice";
  std::string open = read_text(run.folder / "open_at_exit");
  for (const char* report : {"host_timing.txt", "device_timing.txt", "leaks.txt", "trace.pftrace"})
    EXPECT_EQ(open.find(report), std::string::npos) << open;
}

}  // namespace

namespace {

// A fork child is not profiled: it ends as it would without the profiler
// (no reading of events that the parent's platform threads would have to
// complete), and the parent's reports are its own.
TEST(ProfiledProgram, AForkChildEndsUnprofiledAndTheParentsReportIsWhole) {
  KX_REQUIRE_DEVICE();
  ProfiledRun run;
  run_profiled(run, [] {
    Program s;
    if (!s.make()) return std::string("setup failed");
    for (int i = 0; i < 2; ++i) s.launch(s.add);
    s.launch(s.scale);
    // The platform loads each kernel's code when it first runs it: no fork
    // while one of its threads is inside the dynamic loader.
    clFinish(s.queue);
    s.launch(s.scale);  // may still be pending at the fork
    std::string child = kx_test::how_child_ends(
        [&] {
          cl_uint count = 0;
          clGetPlatformIDs(0, nullptr, &count);  // forwarded, not counted
        },
        30);
    clFinish(s.queue);
    s.release();
    return child == "exit 0" ? std::string() : "the child ended with " + child;
  });
  ASSERT_EQ(run.ended, "exit 0");
  EXPECT_EQ(run.findings, "");
  auto host = table_rows(run.report("host_timing.txt"));
  EXPECT_EQ(first_number(host, "clGetPlatformIDs"), 1) << "the child's call is not counted";
  auto kernels = table_rows(run.report("device_timing.txt"), "Device timing by kernel");
  EXPECT_EQ(first_number(kernels, "add"), 2);
  EXPECT_EQ(first_number(kernels, "scale"), 2);
}

}  // namespace
