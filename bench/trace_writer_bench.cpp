// The streamed trace writer alone, driven with what the profiler's writer
// thread gives it per kernel launch that takes an event: the enqueue call
// (two handles and the kernel's name, a flow out) and the event's release
// (its handle) on the thread's track, the command (its queued time and
// wait, the flow's end) on its queue's track. Prints the events and bytes
// written; under callgrind the writer's instructions per launch are the
// difference of two counts over the extra launches
// (bench/count_trace_writer_instructions.sh).
//
//   kx_trace_writer_bench [--format perfetto|json] [--launches N] [--flush-every N] [--folder F]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "trace_writer.h"

// The writer's log lines (the profiler's own log_line needs the services
// library): on standard error.
namespace m3dtools {
void log_line(int, int, const char*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
}  // namespace m3dtools

namespace {

namespace fs = std::filesystem;
using m3dtools::TraceArg;
using m3dtools::TraceFormat;
using m3dtools::TraceWriter;

struct Options {
  TraceFormat format = TraceFormat::perfetto;
  long launches = 10000;
  long flush_every = 1000;  // launches between flushes (the profiler flushes once a second)
  std::string folder;
};

// Keys as the profiler makes them: a thread record's number and span, a queue's id.
constexpr std::uint64_t kThread = 1ull << 24, kQueue = 1ull << 62 | 1;

// Not inlined, so that callgrind can count it alone (--toggle-collect).
[[gnu::noinline]] void measured_loop(TraceWriter& writer, const Options& o, std::int64_t t) {
  static const char* const kKernel = "vector_add";
  static const char* const kEnqueue = "clEnqueueNDRangeKernel";
  static const char* const kRelease = "clReleaseEvent";
  const std::int64_t queue = 0x55d0c0a0b0c0, kernel = 0x55d0c0a1f200;
  for (long i = 0; i < o.launches; ++i, t += 20000) {
    const std::uint64_t flow = std::uint64_t(i + 1);
    const TraceArg enqueue[] = {{"arg0", TraceArg::Kind::hex, queue, nullptr},
                                {"arg1", TraceArg::Kind::hex, kernel, nullptr},
                                {"kernel", TraceArg::Kind::text, 0, kKernel}};
    writer.slice(kThread, kEnqueue, t, t + 4200, flow, 0, enqueue, 3, "api");
    const TraceArg release[] = {{"arg0", TraceArg::Kind::hex, 0x55d0c0b00000 + std::int64_t(i % 64) * 48, nullptr}};
    writer.slice(kThread, kRelease, t + 5000, t + 5400, 0, 0, release, 1, "api");
    const TraceArg device[] = {{"queued", TraceArg::Kind::time, t + 1000, nullptr},
                               {"wait", TraceArg::Kind::duration, 2300 + i % 7, nullptr}};
    writer.slice(kQueue, kKernel, t + 3300, t + 9800 + i % 5, 0, flow, device, 2, "NDRangeKernel");
    if ((i + 1) % o.flush_every == 0) writer.flush();
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--format") o.format = value == "json" ? TraceFormat::json : TraceFormat::perfetto;
    else if (key == "--launches") o.launches = std::max(1L, std::atol(value.c_str()));
    else if (key == "--flush-every") o.flush_every = std::max(1L, std::atol(value.c_str()));
    else if (key == "--folder") o.folder = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  const bool own_folder = o.folder.empty();
  if (own_folder)
    o.folder = (fs::temp_directory_path() / ("kx_trace_writer_bench." + std::to_string(getpid()))).string();
  std::error_code error;
  fs::create_directories(o.folder, error);
  int folder_fd = open(o.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    std::fprintf(stderr, "cannot open %s\n", o.folder.c_str());
    return 1;
  }
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t t = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  int status = 0;
  {
    TraceWriter writer;
    m3dtools::TraceOptions options;
    options.format = o.format;
    options.pid = getpid();
    options.process_name = "kx_trace_writer_bench";
    if (!writer.open(folder_fd, o.folder.c_str(), options)) return 1;
    writer.thread_track(kThread, getpid(), "main");
    writer.queue_track(kQueue, "queue 1 (cpu)");
    measured_loop(writer, o, t);
    writer.close();
    const TraceWriter::Stats& s = writer.stats();
    std::printf("%s: %ld launches, %llu slices, %llu dropped, %llu bytes, %.1f bytes a slice\n",
                o.format == TraceFormat::json ? "json" : "perfetto", o.launches, (unsigned long long)s.slices,
                (unsigned long long)s.dropped, (unsigned long long)s.bytes,
                s.slices ? double(s.bytes) / double(s.slices) : 0.0);
    status = s.error || s.dropped ? 1 : 0;
  }
  close(folder_fd);
  if (own_folder) fs::remove_all(o.folder, error);
  return status;
}
