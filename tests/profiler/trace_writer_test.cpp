// The streamed trace's writer, driven directly: each case writes a run's
// events in a child process (under an alarm: a FIFO at a trace's name must
// not block it, a lowered file size limit must not end it), then the
// independent checker (check_trace.py, protobuf's own decoder over
// tests/data/perfetto_trace.proto) reads every file kept, and its counts are
// compared with what the case wrote and with the writer's own counts.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kx_test_support.h"
#include "kx_trace_check.h"
#include "trace_writer.h"

// The writer's log lines, kept for the cases to look at (the profiler's
// own log_line needs the services library).
namespace {
std::vector<std::string> g_log;
}
namespace m3dtools {
void log_line(int, int, const char*, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_log.push_back(line);
}
}  // namespace m3dtools

namespace {

namespace fs = std::filesystem;
using m3dtools::TraceArg;
using m3dtools::TraceFormat;
using m3dtools::TraceOptions;
using m3dtools::TraceWriter;
using nlohmann::json;

std::int64_t now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A scratch folder of the case's own, removed unless the case failed.
struct Scratch : kx_test::ScratchFolder {
  Scratch() : ScratchFolder("trace-writer") {}
};

// The writer, and what a case gave it: events per track by the name the
// track should show (valid UTF-8, as a reader decodes it).
struct Traced {
  TraceWriter writer;
  fs::path folder;
  std::int64_t origin = 0;  // of the trace's times
  std::map<std::uint64_t, std::string> shown;
  json expected = json::object();
  // Each track's events as the checker's --args shows them.
  json expected_args = json::object();
  std::uint64_t calls = 0;

  void thread(std::uint64_t key, const char* name, std::string shows = "") {
    writer.thread_track(key, pid_t(1000 + key), name);
    shown[key] = shows.empty() ? name : shows;
  }
  void queue(std::uint64_t key, const char* name, std::string shows = "") {
    writer.queue_track(key, name);
    shown[key] = shows.empty() ? name : shows;
  }
  void count(std::uint64_t key, const char* kind) {
    json& track = expected[shown.at(key)];
    if (!track.contains("slices")) track = {{"slices", 0}, {"instants", 0}};
    track[kind] = track[kind].get<int>() + 1;
    ++calls;
  }
  bool args_recorded = false;
  void shown_args(std::uint64_t key, const char* name, const TraceArg* args, int n_args) {
    if (!args_recorded) return;
    std::string text = name;
    for (int a = 0; a < std::min(n_args, TraceWriter::kMaxArgs); ++a) {
      const TraceArg& arg = args[a];
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(arg.value));
      text += std::string("|") + arg.key + "=";
      switch (arg.kind) {
        case TraceArg::Kind::hex: text += hex; break;
        case TraceArg::Kind::text: text += arg.text; break;
        case TraceArg::Kind::time: text += std::to_string(arg.value - origin); break;
        default: text += std::to_string(arg.value); break;
      }
    }
    expected_args[shown.at(key)].push_back(text);
  }
  void slice(std::uint64_t key, const char* name, std::int64_t begin, std::int64_t end, std::uint64_t flow_out = 0,
             std::uint64_t flow_in = 0, const TraceArg* args = nullptr, int n_args = 0,
             const char* category = nullptr) {
    writer.slice(key, name, begin, end, flow_out, flow_in, args, n_args, category);
    count(key, "slices");
    shown_args(key, name, args, n_args);
  }
  void instant(std::uint64_t key, const char* name, std::int64_t ts, std::uint64_t flow_in = 0) {
    writer.instant(key, name, ts, flow_in, nullptr, 0);
    count(key, "instants");
    shown_args(key, name, nullptr, 0);
  }
  // One kernel launch as the profiler writes it: the enqueue call on its
  // thread, the command on its queue, a flow from one to the other.
  void launch(std::uint64_t thread, std::uint64_t queue, std::int64_t t, std::uint64_t flow) {
    static const char* const kKernel = "vector_add";
    const TraceArg host[] = {{"result", TraceArg::Kind::text, 0, "CL_SUCCESS"},
                             {"arg0", TraceArg::Kind::hex, 0x55d0c0a0b0c0 + std::int64_t(flow % 4) * 64, nullptr},
                             {"kernel", TraceArg::Kind::text, 0, kKernel}};
    slice(thread, "clEnqueueNDRangeKernel", t, t + 4200, flow, 0, host, 3, "api");
    const TraceArg device[] = {{"queued", TraceArg::Kind::time, t + 1000, nullptr},
                               {"wait", TraceArg::Kind::duration, 2300, nullptr}};
    slice(queue, kKernel, t + 3300, t + 9800, 0, flow, device, 2, "NDRangeKernel");
  }
};

struct Case {
  const char* name;
  TraceFormat format;
  std::uint64_t max_bytes;
  bool keep_last;
  std::function<void(Traced&)> events;
  // Every event reaches the files kept: the checker's counts per track are
  // what the case wrote.
  bool whole = true;
  // More checks on what the child reported (its stats, log), the checker's
  // counts of all the files kept, and the folder.
  std::function<void(const json& child, const json& counts, const fs::path& folder)> also = [](const json&, const json&,
                                                                                               const fs::path&) {};
  // What is in the folder before the run.
  std::function<void(const fs::path& folder)> prepare = [](const fs::path&) {};
  bool refused = false;  // open() refuses: the checks are also's alone
  // The child runs with descriptors 0-2 closed, as a program that closed
  // its standard streams (the trace must not take one of them).
  bool standard_closed = false;
  // A whole case whose names a reader shows as written: every event's
  // arguments are compared too.
  bool args_compared = false;
};

json stats_json(const TraceWriter::Stats& s) {
  return {
      {"slices", s.slices},           {"instants", s.instants},           {"dropped", s.dropped}, {"bytes", s.bytes},
      {"slices_kept", s.slices_kept}, {"instants_kept", s.instants_kept}, {"files", s.files},     {"error", s.error},
      {"first_file", s.first_file},   {"last_file", s.last_file}};
}

// The case's events in a child process; what it reports, or {"ended": how}.
json run_case(const Case& c, const fs::path& folder) {
  c.prepare(folder);
  int report[2];
  if (pipe(report) != 0) return {{"ended", "no pipe"}};
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    alarm(60);
    Traced run;
    run.folder = folder;
    int folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    TraceOptions options;
    options.format = c.format;
    options.max_bytes = c.max_bytes;
    options.keep_last = c.keep_last;
    options.pid = getpid();
    options.process_name = "trace writer test";
    options.origin_ns = run.origin = now_ns();
    run.args_recorded = c.args_compared;
    json out;
    if (c.standard_closed) close(0), close(1), close(2);
    out["opened"] = run.writer.open(folder_fd, folder.c_str(), options);
    if (out["opened"]) {
      c.events(run);
      bool free = true;
      for (int fd = 0; fd < 3; ++fd) free = free && fcntl(fd, F_GETFD) == -1;
      out["standard_free"] = free;
      run.writer.close();
    }
    out["stats"] = stats_json(run.writer.stats());
    out["calls"] = run.calls;
    out["expected"] = run.expected;
    for (auto& [track, events] : run.expected_args.items()) std::sort(events.begin(), events.end());
    out["expected_args"] = run.expected_args;
    out["log"] = g_log;
    std::string text = out.dump();
    if (write(report[1], text.data(), text.size()) != ssize_t(text.size())) std::_Exit(5);
    std::_Exit(0);
  }
  close(report[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, std::size_t(n));
  close(report[0]);
  std::string ended = kx_test::how_child_ended(child, 70);
  if (ended != "exit 0") return {{"ended", ended}};
  return json::parse(text);
}

// The checker on `files`.
kx_test::CheckedTrace check(const std::vector<fs::path>& files, TraceFormat format, bool allow_open_flows = false,
                            bool with_args = false) {
  return kx_test::check_trace(files, format == TraceFormat::json, allow_open_flows, with_args);
}

// The trace files in the folder, oldest first (trace.pftrace, trace-2..., or timeline...).
std::vector<fs::path> trace_files(const fs::path& folder, TraceFormat format) {
  const std::string base = format == TraceFormat::json ? "timeline" : "trace";
  const std::string extension = format == TraceFormat::json ? ".json" : ".pftrace";
  std::vector<std::pair<int, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!fs::is_regular_file(fs::symlink_status(entry.path()))) continue;  // a FIFO or a link a case put there
    std::string name = entry.path().filename().string();
    if (name == base + extension) found.push_back({1, entry.path()});
    else if (name.rfind(base + "-", 0) == 0 && name.size() > extension.size() &&
             name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
      found.push_back({std::atoi(name.c_str() + base.size() + 1), entry.path()});
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (auto& [n, path] : found) files.push_back(path);
  return files;
}

// Only the counts both forms have.
json slices_and_instants(const json& tracks) {
  json out = json::object();
  for (const auto& [name, counts] : tracks.items())
    out[name] = {{"slices", counts["slices"]}, {"instants", counts["instants"]}};
  return out;
}

std::uint64_t bytes_of(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// ---- the cases' events ----

// Calls of one thread made from callbacks inside calls: each comes when it
// ends, so inner calls before the call around them.
void nested_calls(Traced& run) {
  run.thread(1, "main");
  std::int64_t t = now_ns();
  for (int i = 0; i < 300; ++i, t += 1000000) {
    run.slice(1, "clGetEventInfo", t + 100, t + 200);        // inside clFinish
    run.slice(1, "clSetUserEventStatus", t + 320, t + 350);  // inside the callback below
    run.slice(1, "clReleaseEvent", t + 350, t + 380);        // right after, same depth
    run.slice(1, "callback clEnqueueMarker", t + 300, t + 400);
    run.slice(1, "clFinish", t, t + 500);
    run.slice(1, "clFlush", t + 500, t + 600);  // starts where clFinish ends
    if (i % 97 == 0) run.writer.flush();
  }
}

// An out-of-order queue's commands overlap; a late one starts before what
// its track already shows.
void overlapping_commands(Traced& run) {
  run.queue(7, "queue 1 (cpu)");
  std::int64_t t = now_ns();
  for (int i = 0; i < 200; ++i, t += 100000) {
    run.slice(7, "a", t, t + 5000);
    run.slice(7, "b", t + 1000, t + 6000);  // overlaps a
    run.slice(7, "c", t + 1500, t + 2000);  // inside both, but commands never nest
    run.slice(7, "d", t + 7000, t + 8000);  // after all: back on the first lane
  }
  run.writer.flush();
  run.slice(7, "late", t - 150000, t - 140000);  // came after what follows it was written
  run.writer.flush();
}

// More overlapping commands than there are lanes.
void too_many_overlaps(Traced& run) {
  run.queue(3, "queue 2 (gpu)");
  std::int64_t t = now_ns();
  for (int i = 0; i < TraceWriter::kLanes + 8; ++i) run.slice(3, "k", t + i, t + 1000000);
}

// Launches with flows, and commands without device times (an instant where
// the flow ends), split by flushes.
void launches_and_flows(Traced& run) {
  run.thread(1, "main");
  run.thread(2, "worker");
  run.queue(10, "queue 1 (cpu)");
  std::int64_t t = now_ns();
  std::uint64_t flow = 0;
  for (int i = 0; i < 500; ++i, t += 20000) {
    run.launch(1 + i % 2, 10, t, ++flow);
    if (i % 50 == 0) {
      run.slice(1, "clEnqueueMarker", t + 10000, t + 11000, ++flow);
      run.instant(10, "Marker", t + 12000, flow);
    }
    if (i % 128 == 0) run.writer.flush();
  }
}

// Names with every kind of byte: invalid UTF-8 (each byte becomes U+FFFD),
// quotes and backslashes, control characters, a name past the longest kept.
void odd_names(Traced& run) {
  static const std::string long_name(5000, 'n');
  run.thread(1, "thread \xff\xfe end", "thread \xef\xbf\xbd\xef\xbf\xbd end");
  run.queue(2, "queue \"q\" \\ \xe2\x82", "queue \"q\" \\ \xef\xbf\xbd\xef\xbf\xbd");
  run.queue(3, long_name.c_str(), long_name.substr(0, 4096));
  std::int64_t t = now_ns();
  static const char* const kNames[] = {
      "tab\there",        "new\nline", "\x01\x1f control", "caf\xc3\xa9 \xf0\x9f\x98\x80", "bad \xc0\xaf overlong",
      "cut \xf0\x9f\x98", ""};
  for (int i = 0; i < 70; ++i, t += 1000) {
    const TraceArg args[] = {{"text \x7f", TraceArg::Kind::text, 0, kNames[(i + 3) % 7]},
                             {"n", TraceArg::Kind::integer, -i, nullptr}};
    run.slice(1, kNames[i % 7], t, t + 500, 0, 0, args, 2, kNames[(i + 1) % 7]);
    run.slice(2, kNames[(i + 2) % 7], t, t + 500);
    run.slice(3, long_name.c_str(), t, t + 500);
  }
}

// Many tracks, names and argument keys: track uuids and interning ids past
// what a byte holds, events whose names crowd each other out of what the
// writer keeps of them, more arguments than it keeps in one place, every
// kind of argument, handles repeated and not, flows between the tracks.
void many_tracks_and_names(Traced& run) {
  static const auto numbered = [](const char* what, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(what + std::to_string(i));
    return out;
  };
  static const std::vector<std::string> names = numbered("call ", 300), keys = numbered("key ", 200),
                                        counts = numbered("count ", 200), threads = numbered("thread ", 160);
  for (std::size_t i = 0; i < threads.size(); ++i) run.thread(100 + i, threads[i].c_str());
  run.queue(1, "queue 1 (cpu)");
  std::int64_t t = now_ns();
  for (int i = 0; i < 4000; ++i, t += 3000) {
    const TraceArg args[] = {{keys[i % 200].c_str(), TraceArg::Kind::hex, 0x7f0000001000 + (i % 3) * 64, nullptr},
                             {counts[(i / 3) % 200].c_str(), TraceArg::Kind::integer, i % 2 ? 4096 : -i, nullptr},
                             {"kernel", TraceArg::Kind::text, 0, names[i % 5].c_str()},
                             {"queued", TraceArg::Kind::time, t - 700, nullptr},
                             {"wait", TraceArg::Kind::duration, 10 * i, nullptr}};
    const std::uint64_t flow = std::uint64_t(i + 1);
    run.slice(100 + std::uint64_t(i * 7) % threads.size(), names[i % 300].c_str(), t, t + 2000, flow, 0, args,
              1 + i % 5, i % 2 ? "api" : nullptr);
    run.slice(1, names[(i * 13) % 300].c_str(), t + 500, t + 2500, 0, flow, args + 1, i % 5, "NDRangeKernel");
    if (i % 500 == 499) run.writer.flush();
  }
}

// Many launches, flushed now and then, for the size limits.
void many_launches(Traced& run) {
  run.thread(1, "main");
  run.queue(10, "queue 1 (cpu)");
  std::int64_t t = now_ns();
  for (int i = 0; i < 3000; ++i, t += 20000) {
    run.launch(1, 10, t, std::uint64_t(i + 1));
    if (i % 200 == 199) run.writer.flush();
  }
}

// The program lowers its file size limit while the trace is written.
void lowered_file_size_limit(Traced& run) {
  run.thread(1, "main");
  run.queue(10, "queue 1 (cpu)");
  std::int64_t t = now_ns();
  for (int i = 0; i < 3000; ++i, t += 20000) {
    run.launch(1, 10, t, std::uint64_t(i + 1));
    if (i % 200 == 199) run.writer.flush();
    if (i == 1000) {
      fs::path file = trace_files(run.folder, TraceFormat::perfetto).empty()
                          ? trace_files(run.folder, TraceFormat::json).at(0)
                          : trace_files(run.folder, TraceFormat::perfetto).at(0);
      rlimit limit{bytes_of(file) + 3000, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(6);
    }
  }
}

// A FIFO at the trace's name: a writer that opened it would block.
void fifo_at_the_name(const fs::path& folder, const char* name) {
  if (mkfifo((folder / name).c_str(), 0644) != 0) std::_Exit(7);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (TraceFormat format : {TraceFormat::perfetto, TraceFormat::json}) {
    const bool perfetto = format == TraceFormat::perfetto;
    all.push_back({"NestedCallsInEndOrder", format, 0, false, nested_calls, true,
                   [perfetto](const json&, const json& counts, const fs::path&) {
                     // Nested as they were called, on the thread's own track.
                     if (perfetto) {
                       EXPECT_EQ(counts["tracks"]["main"]["lanes"], 1) << counts;
                     }
                     if (perfetto) {
                       EXPECT_EQ(counts["tracks"]["main"]["depth"], 3) << counts;
                     }
                   }});
    all.push_back({"OverlappingAndLateCommands", format, 0, false, overlapping_commands, true,
                   [perfetto](const json&, const json& counts, const fs::path&) {
                     // a, b, c on three lanes; the late one on a fourth.
                     if (perfetto) {
                       EXPECT_EQ(counts["tracks"]["queue 1 (cpu)"]["lanes"], 4) << counts;
                     }
                     if (perfetto) {
                       EXPECT_EQ(counts["tracks"]["queue 1 (cpu)"]["depth"], 1) << counts;
                     }
                   }});
    all.push_back({"MoreOverlapsThanLanes", format, 0, false, too_many_overlaps, !perfetto,
                   [perfetto](const json& child, const json& counts, const fs::path&) {
                     // JSON readers lay out overlaps themselves: nothing is dropped there.
                     EXPECT_EQ(child["stats"]["dropped"], perfetto ? 8 : 0);
                     if (perfetto) {
                       EXPECT_EQ(counts["tracks"]["queue 2 (gpu)"]["lanes"], TraceWriter::kLanes);
                     }
                   }});
    all.push_back({"LaunchesFlowsAndInstants", format, 0, false, launches_and_flows, true,
                   [](const json&, const json& counts, const fs::path&) {
                     EXPECT_EQ(counts["flows"]["started"], 510);
                     EXPECT_EQ(counts["flows"]["ended"], 510);
                   }});
    all.push_back({"NamesWithOddBytes", format, 0, false, odd_names});
    Case many{"ManyTracksAndNames", format, 0, false, many_tracks_and_names};
    many.args_compared = true;
    all.push_back(many);
    Case launches{"LaunchesFlowsAndInstantsWithTheirArguments", format, 0, false, launches_and_flows};
    launches.args_compared = true;
    all.push_back(launches);
    all.push_back({"ManyTracksAndNamesInRotatingFiles", format, 60000, true, many_tracks_and_names, false,
                   [](const json& child, const json&, const fs::path&) {
                     EXPECT_GE(child["stats"]["files"], 4);
                     EXPECT_EQ(child["stats"]["dropped"], 0);
                   }});
    all.push_back({"FirstPartWithinTheLimit", format, 60000, false, many_launches, false,
                   [](const json& child, const json&, const fs::path& folder) {
                     EXPECT_EQ(child["stats"]["files"], 1);
                     EXPECT_GT(child["stats"]["dropped"], 0);
                     EXPECT_GT(child["stats"]["bytes"], 50000) << "stopped well before the limit";
                     for (const auto& entry : fs::directory_iterator(folder)) EXPECT_LE(bytes_of(entry.path()), 60000u);
                   }});
    all.push_back({"LastPartInRotatingFiles", format, 60000, true, many_launches, false,
                   [](const json& child, const json& counts, const fs::path& folder) {
                     EXPECT_GE(child["stats"]["files"], 4);
                     EXPECT_EQ(child["stats"]["dropped"], 0);
                     std::uint64_t on_disk = 0;
                     int n = 0;
                     for (const auto& entry : fs::directory_iterator(folder)) {
                       EXPECT_LE(bytes_of(entry.path()), 30000u) << entry.path();
                       on_disk += bytes_of(entry.path()), ++n;
                     }
                     EXPECT_EQ(n, 2) << "the last two files only";
                     EXPECT_LE(on_disk, 60000u);
                     EXPECT_TRUE(fs::exists(folder / child["stats"]["first_file"].get<std::string>()));
                     EXPECT_TRUE(fs::exists(folder / child["stats"]["last_file"].get<std::string>()));
                     // Launches cut by the start of what is kept lost one of their
                     // two slices: the others are whole, a flow in each.
                     const json& flows = counts["flows"];
                     EXPECT_EQ(counts["tracks"]["main"]["slices"].get<int>() - flows["open"].get<int>(),
                               counts["tracks"]["queue 1 (cpu)"]["slices"].get<int>() -
                                   flows["ends_without_start"].get<int>())
                         << counts;
                     EXPECT_GT(flows["started"].get<int>() - flows["open"].get<int>(), 0) << counts;
                     EXPECT_LT(counts["slices"].get<int>(), child["stats"]["slices"].get<int>() / 2);
                   }});
    all.push_back({"LoweredFileSizeLimit", format, 0, false, lowered_file_size_limit, false,
                   [](const json& child, const json&, const fs::path&) {
                     EXPECT_EQ(child["stats"]["error"], EFBIG);
                     EXPECT_GT(child["stats"]["dropped"], 0);
                     EXPECT_NE(child["log"].dump().find("File too large"), std::string::npos) << child["log"];
                   }});
  }
  // Whatever holds the first name is never opened: the run's trace takes
  // a name of its own beside it, which the log says.
  Case fifo{"FifoAtTheName",
            TraceFormat::perfetto,
            0,
            false,
            many_launches,
            false,
            [](const json& child, const json&, const fs::path& folder) {
              EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "trace.pftrace")));
              EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
              EXPECT_NE(child["log"].dump().find("trace.pftrace exists: this run's trace is trace-"), std::string::npos)
                  << child["log"];
            }};
  fifo.prepare = [](const fs::path& folder) { fifo_at_the_name(folder, "trace.pftrace"); };
  all.push_back(fifo);
  Case link{
      "LinkAtTheName",
      TraceFormat::json,
      0,
      false,
      many_launches,
      false,
      [](const json& child, const json&, const fs::path& folder) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "timeline.json")));
        EXPECT_EQ(kx_test::read_text(folder / "program's own"), "the program's data\n");
        EXPECT_NE(child["log"].dump().find("timeline.json exists: this run's trace is timeline-"), std::string::npos)
            << child["log"];
      }};
  link.prepare = [](const fs::path& folder) {
    std::FILE* own = std::fopen((folder / "program's own").c_str(), "w");
    std::fputs("the program's data\n", own);
    std::fclose(own);
    fs::create_symlink(folder / "program's own", folder / "timeline.json");
  };
  all.push_back(link);
  Case later{"FifoAtALaterName",
             TraceFormat::perfetto,
             60000,
             true,
             many_launches,
             false,
             [](const json& child, const json&, const fs::path& folder) {
               EXPECT_EQ(child["stats"]["error"], EEXIST);
               EXPECT_EQ(child["stats"]["files"], 2);
               EXPECT_GT(child["stats"]["dropped"], 0);
               EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "trace-3.pftrace")));
               EXPECT_NE(child["log"].dump().find(
                             "trace-3.pftrace exists: left as it is, no trace written from now on"),
                         std::string::npos)
                   << child["log"];
             }};
  later.prepare = [](const fs::path& folder) { fifo_at_the_name(folder, "trace-3.pftrace"); };
  all.push_back(later);
  for (TraceFormat format : {TraceFormat::perfetto, TraceFormat::json}) {
    Case standard{"StandardDescriptorsClosed",
                  format,
                  60000,
                  true,
                  many_launches,
                  false,
                  [](const json& child, const json&, const fs::path&) {
                    EXPECT_TRUE(child["standard_free"].get<bool>()) << "a trace file took one of descriptors 0-2";
                    EXPECT_GE(child["stats"]["files"], 4);
                  }};
    standard.standard_closed = true;
    all.push_back(standard);
  }
  return all;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TraceWriterCase : public ::testing::TestWithParam<Case> {};

TEST_P(TraceWriterCase, FilesPassTheCheckerWithTheCountsWritten) {
  const Case& c = GetParam();
  Scratch scratch;
  json child = run_case(c, scratch.path);
  ASSERT_FALSE(child.contains("ended")) << "the child ended: " << child["ended"];
  if (c.refused) {
    EXPECT_FALSE(child["opened"].get<bool>());
    EXPECT_EQ(child["stats"]["error"], EEXIST);
    return c.also(child, json(), scratch.path);
  }
  ASSERT_TRUE(child["opened"].get<bool>()) << child["log"];
  const json& stats = child["stats"];
  // Every call counted once: written or dropped.
  EXPECT_EQ(stats["slices"].get<std::uint64_t>() + stats["instants"].get<std::uint64_t>() +
                stats["dropped"].get<std::uint64_t>(),
            child["calls"].get<std::uint64_t>());

  std::vector<fs::path> files = trace_files(scratch.path, c.format);
  ASSERT_FALSE(files.empty());
  const bool cut = !c.whole;
  // Each file on its own (a rotating run's flows may cross from one file
  // into the next), then all together.
  for (const fs::path& file : files) {
    kx_test::CheckedTrace alone = check({file}, c.format, true);
    EXPECT_EQ(alone.ended, "exit 0") << file << ": " << alone.out;
  }
  kx_test::CheckedTrace all = check(files, c.format, cut, c.args_compared);
  ASSERT_EQ(all.ended, "exit 0") << all.out;
  json counts = all.counts;
  ASSERT_TRUE(counts.is_object()) << all.out;
  EXPECT_EQ(counts["slices"], stats["slices_kept"]);
  EXPECT_EQ(counts["instants"], stats["instants_kept"]);
  std::uint64_t bytes = 0;
  for (const fs::path& file : files) bytes += bytes_of(file);
  EXPECT_EQ(bytes, stats["bytes"]);
  if (c.whole) {
    EXPECT_EQ(slices_and_instants(counts["tracks"]), child["expected"]);
    EXPECT_EQ(counts["flows"]["open"], 0);
    EXPECT_EQ(counts["flows"]["ends_without_start"], 0);
  }
  if (c.args_compared) {
    // The first event of each track that differs, if any.
    const json& expected = child["expected_args"];
    EXPECT_EQ(counts["args"].size(), expected.size());
    for (const auto& [track, events] : expected.items()) {
      const json& shown = counts["args"].value(track, json::array());
      auto [want, got] = std::mismatch(events.begin(), events.end(), shown.begin(), shown.end());
      EXPECT_TRUE(want == events.end() && got == shown.end())
          << track << ": written " << (want == events.end() ? "nothing more" : want->dump()) << ", shown "
          << (got == shown.end() ? "nothing more" : got->dump());
    }
  }
  c.also(child, counts, scratch.path);
}

INSTANTIATE_TEST_SUITE_P(TraceWriter, TraceWriterCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name) +
                                  (info.param.format == TraceFormat::json ? "Json" : "Perfetto");
                         });

// The same launches in both forms: the same counts, and the Perfetto form
// in at most a third of the JSON form's bytes.
TEST(TraceWriterForms, PerfettoHoldsTheSameEventsInAThirdOfTheJsonBytes) {
  json bytes, counts;
  for (TraceFormat format : {TraceFormat::perfetto, TraceFormat::json}) {
    Scratch scratch;
    Case c{"", format, 0, false, launches_and_flows};
    json child = run_case(c, scratch.path);
    ASSERT_FALSE(child.contains("ended")) << child["ended"];
    kx_test::CheckedTrace checked = check(trace_files(scratch.path, format), format);
    ASSERT_EQ(checked.ended, "exit 0") << checked.out;
    const char* name = format == TraceFormat::json ? "json" : "perfetto";
    counts[name] = checked.counts;
    counts[name]["tracks"] = slices_and_instants(counts[name]["tracks"]);
    bytes[name] = child["stats"]["bytes"];
    std::printf("%s: %llu bytes, %.1f a launch (%llu events)\n", name, bytes[name].get<unsigned long long>(),
                bytes[name].get<double>() / 500, child["calls"].get<unsigned long long>());
  }
  EXPECT_EQ(counts["perfetto"], counts["json"]);
  EXPECT_LE(3 * bytes["perfetto"].get<std::uint64_t>(), bytes["json"].get<std::uint64_t>()) << bytes;
}

// A process killed by SIGKILL after a flush: its file holds what was
// flushed, whole, and still passes the checker (a JSON file without its "]").
TEST(TraceWriterForms, AProcessKilledAfterAFlushLeavesWhatWasFlushed) {
  for (TraceFormat format : {TraceFormat::perfetto, TraceFormat::json}) {
    Scratch scratch;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
      alarm(60);
      Traced run;
      int folder_fd = open(scratch.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      TraceOptions options;
      options.format = format;
      options.pid = getpid();
      if (!run.writer.open(folder_fd, scratch.path.c_str(), options)) std::_Exit(3);
      run.thread(1, "main");
      run.queue(10, "queue 1 (cpu)");
      std::int64_t t = now_ns();
      for (int i = 0; i < 400; ++i, t += 20000) run.launch(1, 10, t, std::uint64_t(i + 1));
      run.writer.flush();
      std::string text = stats_json(run.writer.stats()).dump();
      if (write(report[1], text.data(), text.size()) != ssize_t(text.size())) std::_Exit(5);
      close(report[1]);
      for (int i = 400; i < 600; ++i, t += 20000) run.launch(1, 10, t, std::uint64_t(i + 1));
      kill(getpid(), SIGKILL);
    }
    close(report[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, std::size_t(n));
    close(report[0]);
    ASSERT_EQ(kx_test::how_child_ended(child, 70), "signal 9");
    json flushed = json::parse(text);
    kx_test::CheckedTrace checked = check(trace_files(scratch.path, format), format);
    ASSERT_EQ(checked.ended, "exit 0") << checked.out;
    EXPECT_EQ(checked.counts["slices"], flushed["slices_kept"]);
    EXPECT_EQ(checked.counts["slices"], 800);
    EXPECT_EQ(bytes_of(trace_files(scratch.path, format).at(0)), flushed["bytes"]);
  }
}

}  // namespace
