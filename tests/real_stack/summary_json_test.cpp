// summary.json of a real program against the text reports of the same
// writing: every row of every table, the totals, what was dropped, the
// files and the process's own facts. The program runs in a child, from its
// first OpenCL call to its exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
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
#include "process_summary.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kx_test::read_text;

using kx_test::report_section;

// Runs a small OpenCL program under the profiler in a child process, then compares the
// summary.json it leaves with the text tables of the same folder, cell by cell, and last with what
// read_process_summary makes of it. program_run issues a fixed workload, so the test also knows
// absolute numbers: 7 commands, 2 builds, 2 failed calls. The child sets its properties before its
// first OpenCL call and reports its own trouble through the findings file. Rows are paired by
// position, so both outputs must list them in the same order. Text cells are strings until
// count_of and us_of convert them, which throw on a cell without a leading number.
std::uint64_t count_of(const std::string& text) { return std::stoull(text); }
double us_of(const std::string& text) { return std::stod(text); }

// A text report's "%.3f" against the file's number of the same value.
constexpr double kPrinted = 0.0015;

// Both kernels take the buffer as argument 0 and fix no work-group size, so the launches below are
// free to choose their shapes.
const char* kSource =
    "kernel void add(global int* data) { data[get_global_id(0)] += 1; }\n"
    "kernel void twice(global int* data) { data[get_global_id(0)] *= 2; }\n";

// The program: two kernels at two shapes, transfers of two sizes, a build
// that fails, a call that fails, and a buffer it never releases.
std::string program_run() {
  // An empty result means that everything went as intended; any other text ends up in the findings
  // file and fails the test.
  kx_test::Device d;
  if (!kx_test::first_device(&d)) return "no device";
  cl_int status;
  cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
  cl_command_queue queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
  cl_program program = clCreateProgramWithSource(context, 1, &kSource, nullptr, &status);
  if (clBuildProgram(program, 1, &d.device, "", nullptr, nullptr) != CL_SUCCESS) return "build failed";
  const char* broken = "kernel void broken(global int* data) { data[0] = undeclared_thing; }\n";
  // Creating a program only stores the source, so the undeclared name shows up at the build, not
  // here.
  cl_program bad = clCreateProgramWithSource(context, 1, &broken, nullptr, &status);
  // Problems are collected rather than returned at once, so the remaining calls still run and the
  // handles are released.
  std::string wrong;
  // This build has to fail: it is the one failed build, and one of the two failed calls, that the
  // summary must show.
  if (clBuildProgram(bad, 1, &d.device, "", nullptr, nullptr) == CL_SUCCESS) wrong += "the broken program built; ";
  clReleaseProgram(bad);
  // The second deliberate failure; the null queue is refused.
  if (clFinish(nullptr) == CL_SUCCESS) wrong += "clFinish(nullptr) succeeded; ";
  cl_kernel add = clCreateKernel(program, "add", &status);
  cl_kernel twice = clCreateKernel(program, "twice", &status);
  const size_t n = 4096;
  cl_mem a = clCreateBuffer(context, CL_MEM_READ_WRITE, n * sizeof(int), nullptr, &status);
  cl_mem kept = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &status);  // never released
  std::vector<int> host(n, 1);
  // Writes 4096 * 4 = 16384 bytes; the read further down takes only 100.
  if (clEnqueueWriteBuffer(queue, a, CL_TRUE, 0, n * sizeof(int), host.data(), 0, nullptr, nullptr) != CL_SUCCESS)
    wrong += "write failed; ";
  clSetKernelArg(add, 0, sizeof a, &a);
  clSetKernelArg(twice, 0, sizeof a, &a);
  // `add` runs 4096 items in groups of 64, `twice` runs 1024 with the group size left to the
  // implementation. That gives two dispatch shapes, one per kernel.
  const size_t l64 = 64, g1024 = 1024;
  // Three launches of one shape must share a single row with count 3; the two of `twice` likewise
  // share one.
  for (int i = 0; i < 3; ++i)
    if (clEnqueueNDRangeKernel(queue, add, 1, nullptr, &n, &l64, 0, nullptr, nullptr) != CL_SUCCESS)
      wrong += "add failed; ";
  for (int i = 0; i < 2; ++i)
    if (clEnqueueNDRangeKernel(queue, twice, 1, nullptr, &g1024, nullptr, 0, nullptr, nullptr) != CL_SUCCESS)
      wrong += "twice failed; ";
  if (clEnqueueReadBuffer(queue, a, CL_TRUE, 0, 100, host.data(), 0, nullptr, nullptr) != CL_SUCCESS)
    wrong += "read failed; ";
  // Both launch loops enqueue without waiting; this makes sure that every command has finished
  // before the objects are released.
  clFinish(queue);
  (void)kept;
  clReleaseMemObject(a);
  clReleaseKernel(add);
  clReleaseKernel(twice);
  clReleaseProgram(program);
  clReleaseCommandQueue(queue);
  clReleaseContext(context);
  return wrong;
}

TEST(SummaryJson, HoldsWhatTheTextReportsOfTheSameWritingSay) {
  KX_REQUIRE_DEVICE();
  char pattern[] = "/tmp/kx-summary-json-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  // Comma-separated name=value pairs. The quotes inside the run token make the JSON writer escape
  // them.
  const std::string properties =
      "debug.dvk.log_file=" + (folder / "log").string() +
      ",debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder.string() +
      ",debug.cl.profiler.run_token=token \"quoted\"";
  const std::string ended = kx_test::how_child_ends(
      [&] {
        // Set in the child only, so the parent's environment stays as it was.
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        std::ofstream(folder / "findings") << program_run();
      },
      120, "the profiled program");
  // Fatal, because the files checked below are complete only if the child ran to a normal exit.
  ASSERT_EQ(ended, "exit 0");
  EXPECT_EQ(read_text(folder / "findings"), "");
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // the next assertion can print the file.
  const json s = json::parse(read_text(folder / "summary.json"), nullptr, false);
  ASSERT_TRUE(s.is_object()) << read_text(folder / "summary.json");
  const std::string host = read_text(folder / "host_timing.txt"), device = read_text(folder / "device_timing.txt");

  EXPECT_EQ(s["format"], 1);
  EXPECT_EQ(s["run_token"], "token \"quoted\"");
  EXPECT_EQ(s["ended"], "release");
  EXPECT_GT(s["pid"].get<long long>(), 0);
  EXPECT_NE(s["pid"].get<long long>(), (long long)getpid()) << "the child's own";
  ASSERT_TRUE(s["command_line"].is_array() && !s["command_line"].empty());
  // The child runs a lambda of this very program, so its command line names the same executable.
  EXPECT_EQ(fs::path(s["command_line"][0].get<std::string>()).filename(),
            fs::read_symlink("/proc/self/exe").filename());

  // Host timing: the heading's totals, then each function's row.
  auto functions = report_section(host, "Host timing");
  // Fatal on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(s["functions"].size(), functions.size()) << host;
  std::uint64_t calls = 0;
  std::map<std::string, std::uint64_t> failed;
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const auto& row = functions[i];
    const json& f = s["functions"][i];
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(f["name"], row[0]);
    EXPECT_EQ(f["count"].get<std::uint64_t>(), count_of(row[1]));
    // Three printed decimals shift a value by up to 0.0005: 12.3456 is read back as 12.346.
    // kPrinted covers that with some room.
    EXPECT_NEAR(f["total_us"].get<double>(), us_of(row[2]), kPrinted);
    EXPECT_NEAR(f["min_us"].get<double>(), us_of(row[4]), kPrinted);
    EXPECT_NEAR(f["max_us"].get<double>(), us_of(row[5]), kPrinted);
    calls += count_of(row[1]);
    failed[row[0]] = f["failed"].get<std::uint64_t>();
  }
  // The heading's total, the JSON total and the sum over the rows must all agree.
  EXPECT_NE(host.find("Host timing: " + std::to_string(s["calls"].get<std::uint64_t>()) + " calls"), std::string::npos);
  EXPECT_EQ(s["calls"].get<std::uint64_t>(), calls);
  // operator[] gives 0 for a function without a row, so a missing clFinish fails here instead of
  // passing unnoticed.
  EXPECT_EQ(failed["clFinish"], 1u) << "clFinish(nullptr)";
  EXPECT_EQ(failed["clBuildProgram"], 1u) << "the broken program";
  EXPECT_EQ(s["failed_calls"], 2);
  // A failed build counts as a build too: one good and one broken make two.
  EXPECT_EQ(s["builds"], 2);
  EXPECT_EQ(s["failed_builds"], 1);

  // Device timing: kernels and command types row by row; their totals.
  std::uint64_t commands = 0, untimed = 0;
  double device_us = 0;
  // Both tables share one column layout, so one loop checks them; only the title and the JSON key
  // differ.
  for (auto [title, key] : {std::pair{"Device timing by kernel", "kernels"},
                            std::pair{"Device timing by command type", "commands_by_type"}}) {
    auto rows = report_section(device, title);
    ASSERT_EQ(s[key].size(), rows.size()) << key << "\n" << device;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      const json& k = s[key][i];
      SCOPED_TRACE(std::string(key) + " " + row[0]);
      // Checked before the cells are read, because the last one used is index 10.
      ASSERT_EQ(row.size(), 11u);
      EXPECT_EQ(k["name"], row[0]);
      EXPECT_EQ(k["count"].get<std::uint64_t>(), count_of(row[1]));
      EXPECT_EQ(k["untimed"].get<std::uint64_t>(), count_of(row[10]));
      // Timed and untimed commands together must make up the row's count.
      EXPECT_EQ(k["timed"].get<std::uint64_t>() + count_of(row[10]), count_of(row[1]));
      EXPECT_NEAR(k["total_us"].get<double>(), us_of(row[2]), kPrinted);
      EXPECT_NEAR(k["min_us"].get<double>(), us_of(row[4]), kPrinted);
      EXPECT_NEAR(k["max_us"].get<double>(), us_of(row[5]), kPrinted);
      EXPECT_NEAR(k["wait_us"].get<double>(), us_of(row[6]), kPrinted);
      // Only the command types are summed. The kernel rows cover the five launches again, so
      // adding both tables would give 12 commands instead of 7.
      if (std::string(key) == "commands_by_type") {
        commands += count_of(row[1]), untimed += count_of(row[10]);
        device_us += k["total_us"].get<double>();
      }
    }
  }
  EXPECT_EQ(s["kernels"].size(), 2u) << device;
  EXPECT_EQ(s["commands"].get<std::uint64_t>(), commands);
  EXPECT_EQ(s["commands_untimed"].get<std::uint64_t>(), untimed);
  EXPECT_EQ(s["commands_timed"].get<std::uint64_t>() + untimed, commands);
  EXPECT_EQ(commands, 7u) << "a write, five launches, a read";
  // Compares against a sum of the JSON's own row totals, so this checks that the file agrees with
  // itself; the slack absorbs rounding across the rows.
  EXPECT_NEAR(s["device_us"].get<double>(), device_us, 0.01);

  auto shapes = report_section(device, "Device timing by dispatch shape");
  ASSERT_EQ(s["shapes"].size(), shapes.size()) << device;
  ASSERT_EQ(shapes.size(), 2u) << device;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto& row = shapes[i];
    const json& j = s["shapes"][i];
    // The four text cells together identify a shape and are compared as printed.
    EXPECT_EQ((std::vector<std::string>{j["kernel"], j["global"], j["local"], j["offset"]}),
              (std::vector<std::string>{row[0], row[1], row[2], row[3]}));
    EXPECT_EQ(j["count"].get<std::uint64_t>(), count_of(row[4]));
    EXPECT_NEAR(j["total_us"].get<double>(), us_of(row[5]), kPrinted);
    EXPECT_EQ(j["untimed"].get<std::uint64_t>(), count_of(row[9]));
  }

  // Transfers by type ("all"), then by type and size range (five fields).
  std::vector<std::vector<std::string>> transfers;
  // The opening parenthesis in the title keeps this from matching the "transfer type and size"
  // table, whose title starts the same way.
  for (auto row : report_section(device, "Device timing by transfer type (")) transfers.push_back(row);
  for (auto row : report_section(device, "Device timing by transfer type and size")) {
    // Here the size range is spread over cells 1 to 5. Joining them into cell 1 and erasing cells
    // 2 to 5 moves the count to cell 2 and the bytes to cell 3, as in the by-type rows. The loop
    // variable is a copy, so the row may be edited.
    row[1] = row[1] + " " + row[2] + " " + row[3] + " " + row[4] + " " + row[5];
    row.erase(row.begin() + 2, row.begin() + 6);
    transfers.push_back(row);
  }
  // The JSON holds both tables in one list, the rows by type first, which is the order built
  // above.
  ASSERT_EQ(s["transfers"].size(), transfers.size()) << device;
  EXPECT_EQ(transfers.size(), 4u) << "a write and a read, each by type and by size";
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const auto& row = transfers[i];
    const json& t = s["transfers"][i];
    SCOPED_TRACE(row[0] + " " + row[1]);
    EXPECT_EQ(t["command"], row[0]);
    EXPECT_EQ(t["range"], row[1]);
    EXPECT_EQ(t["count"].get<std::uint64_t>(), count_of(row[2]));
    EXPECT_EQ(t["bytes"].get<std::uint64_t>(), count_of(row[3]));
    EXPECT_NEAR(t["total_us"].get<double>(), us_of(row[4]), kPrinted);
    EXPECT_EQ(t["untimed"].get<std::uint64_t>(), count_of(row[6]));
  }

  auto queues = report_section(device, "Device timing by queue");
  ASSERT_EQ(queues.size(), 1u) << device;
  ASSERT_EQ(s["queues"].size(), 1u);
  const auto& q = queues[0];
  std::string queue_name;
  // A queue's name may contain spaces, so the row is read from its end: the last five cells are
  // figures and the rest is the name. With 8 cells, cells 0 to 2 are joined. Writing i + 5 < size
  // avoids an unsigned wrap on a short row.
  for (std::size_t i = 0; i + 5 < q.size(); ++i) queue_name += (i ? " " : "") + q[i];
  EXPECT_EQ(s["queues"][0]["name"], queue_name);
  EXPECT_EQ(s["queues"][0]["commands"].get<std::uint64_t>(), count_of(q[q.size() - 5]));
  EXPECT_NEAR(s["queues"][0]["busy_us"].get<double>(), us_of(q[q.size() - 4]), kPrinted);
  EXPECT_NEAR(s["queues"][0]["span_us"].get<double>(), us_of(q[q.size() - 3]), kPrinted);
  EXPECT_EQ(s["queues"][0]["untimed"].get<std::uint64_t>(), count_of(q[q.size() - 1]));

  // The buffer never released, as leaks.txt counts it.
  const std::string leaks = read_text(folder / "leaks.txt");
  EXPECT_NE(leaks.find("Leaks: " + std::to_string(s["objects_alive"].get<std::uint64_t>()) + " objects alive"),
            std::string::npos)
      << leaks;
  // `kept` alone accounts for one object; the exact number is left to the comparison with
  // leaks.txt.
  EXPECT_GE(s["objects_alive"].get<std::uint64_t>(), 1u);

  // Every limit's counter, none reached by so short a run.
  ASSERT_TRUE(s["dropped"].is_object());
  // Without a minimum size, the loop below would pass on an empty object.
  EXPECT_GE(s["dropped"].size(), 8u);
  for (const auto& [what, count] : s["dropped"].items()) EXPECT_EQ(count, 0) << what;

  // The files this writing left, each there, and nothing else.
  std::vector<std::string> files = s["files"], present;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    // Leaves out the log and the findings, which this test asked for itself, and the summary and
    // run token files, which the list does not name.
    if (name != "log" && name != "findings" && name != "summary.json" && name != "run_token.txt")
      present.push_back(name);
  }
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(files.begin(), files.end());
  std::sort(present.begin(), present.end());
  EXPECT_EQ(files, present);
  EXPECT_EQ(files, (std::vector<std::string>{"device_timing.txt", "host_timing.txt", "leaks.txt", "report.html",
                                             "trace.pftrace"}));

  // The launcher reads it whole, as written.
  kxprof::ProcessSummary read;
  std::string error;
  // Fatal, as the comparisons below need a filled ProcessSummary.
  ASSERT_TRUE(kxprof::read_process_summary(folder.string(), &read, &error)) << error;
  EXPECT_EQ(read.run_token, s["run_token"]);
  EXPECT_EQ(read.pid, s["pid"].get<long long>());
  EXPECT_EQ(read.calls, s["calls"].get<std::uint64_t>());
  // The field is optional: an absent value differs from any number and fails here.
  EXPECT_EQ(read.objects_alive, std::optional<std::uint64_t>(s["objects_alive"].get<std::uint64_t>()));
  EXPECT_EQ(read.dropped.size(), s["dropped"].size());
  EXPECT_EQ(read.functions.size(), s["functions"].size());
  ASSERT_EQ(read.kernels.size(), s["kernels"].size());
  for (std::size_t i = 0; i < read.kernels.size(); ++i) {
    EXPECT_EQ(read.kernels[i].name, s["kernels"][i]["name"]);
    EXPECT_EQ(read.kernels[i].timing.count, s["kernels"][i]["count"].get<std::uint64_t>());
  }
  EXPECT_EQ(read.transfers.size(), transfers.size());
  // `files` was sorted above, so the unsorted list is taken from the JSON again; the reader must
  // keep its order.
  EXPECT_EQ(read.files, s["files"].get<std::vector<std::string>>());
  // After a failed expectation the folder stays on disk, so its reports can still be inspected.
  if (!::testing::Test::HasFailure()) fs::remove_all(folder);
}

}  // namespace
