// The profiler's HTML report through the whole stack. A program with many
// threads: a strip per thread record (threads alive at once have one each;
// a thread that starts after another ended takes over its record and shares
// its strip), for the busiest records only (the page says how many were
// left out), and a thread name with markup, control characters and a byte
// that is not UTF-8 shown escaped and replaced. A program whose queues ran
// no timed command: they are named in one line, not drawn as empty strips.
#include <pthread.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

using kx_test::read_text;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(HtmlReport, OnlyTheBusiestThreadsGetStripsAndNamesAreEscaped) {
  char pattern[] = "/tmp/kx-html-threads-XXXXXX";
  fs::path folder = mkdtemp(pattern);
  constexpr int kThreads = 70;  // alive at once, and the main thread: 71 records, 64 strips
  std::string ended = kx_test::how_child_ends(
      [&] {
        std::string properties =
            "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + folder.string() +
            ",debug.dvk.log_file=" + (folder / "log").string();
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        cl_platform_id platform = nullptr;
        if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) std::_Exit(3);
        // All alive at once, so that each has a record of its own, each
        // making more calls than the one before, so that the busiest are
        // the last ones.
        std::barrier all_called(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&, i] {
            if (i == kThreads - 1) pthread_setname_np(pthread_self(), "t<b>&\"\x7f\xc2\x85\xc3");
            char name[256];
            for (int k = 0; k <= 40 * i; ++k) clGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof name, name, nullptr);
            all_called.arrive_and_wait();
          });
        for (std::thread& t : threads) t.join();
        // A thread after they ended takes over one of their records: the
        // busiest of all, its strip named after it and the one before it.
        std::thread([&] {
          pthread_setname_np(pthread_self(), "later");
          char name[256];
          for (int k = 0; k <= 80 * kThreads; ++k)
            clGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof name, name, nullptr);
        }).join();
      },
      60);
  if (ended == "exit 3") GTEST_SKIP() << "no OpenCL platform for this architecture";
  ASSERT_EQ(ended, "exit 0");
  std::string page = read_text(folder / "report.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(count_of(page, "<path class=\"host\""), 64u);
  EXPECT_NE(page.find("Only the busiest are shown: 0 of 0 queues, 64 of 71 threads."), std::string::npos)
      << page.substr(page.find("Queues and threads"), 600);
  // The busiest thread, with the name it gave itself: escaped, DEL, the C1
  // control U+0085 and the lone lead byte replaced.
  EXPECT_NE(page.find(">thread t&lt;b&gt;&amp;&quot;\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd ("), std::string::npos);
  EXPECT_EQ(page.find("t<b>"), std::string::npos);
  EXPECT_EQ(page.find("\xc3 ("), std::string::npos);
  EXPECT_EQ(page.find('\x7f'), std::string::npos);
  EXPECT_EQ(page.find("\xc2\x85"), std::string::npos);
  std::size_t later = page.find(">thread later (");
  ASSERT_NE(later, std::string::npos);
  EXPECT_EQ(page.find(") and 1 before it", later), page.find(')', later)) << page.substr(later, 200);
  if (!HasFailure()) fs::remove_all(folder);
}

TEST(HtmlReport, QueuesWithoutATimedCommandAreNamedInOneLineNotDrawn) {
  KX_REQUIRE_DEVICE();
  char pattern[] = "/tmp/kx-html-idle-XXXXXX";
  fs::path folder = mkdtemp(pattern);
  constexpr int kQueues = 3;
  // With room for no command in flight every command is counted without
  // device times, so no queue has anything to draw.
  std::string ended = kx_test::how_child_ends(
      [&] {
        std::string properties =
            "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.device_commands=0,"
            "debug.cl.profiler.output_dir=" +
            folder.string() + ",debug.dvk.log_file=" + (folder / "log").string();
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        kx_test::Device d;
        if (!kx_test::first_device(&d)) std::_Exit(3);
        cl_int status;
        cl_context context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
        cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 256, nullptr, &status);
        int value = 7;
        for (int q = 0; q < kQueues; ++q) {
          cl_command_queue queue = clCreateCommandQueueWithProperties(context, d.device, nullptr, &status);
          if (clEnqueueFillBuffer(queue, buffer, &value, sizeof value, 0, 256, 0, nullptr, nullptr) != CL_SUCCESS ||
              clFinish(queue) != CL_SUCCESS)
            std::_Exit(4);
          clReleaseCommandQueue(queue);
        }
        clReleaseMemObject(buffer);
        clReleaseContext(context);
      },
      60);
  ASSERT_EQ(ended, "exit 0");
  std::string page = read_text(folder / "report.html");
  ASSERT_FALSE(page.empty());
  std::size_t idle = page.find("<p id=\"idle-queues\">3 idle queues (commands, none with device times): queue 1 (");
  ASSERT_NE(idle, std::string::npos) << page.substr(page.find("Queues and threads"), 800);
  std::size_t end = page.find("</p>", idle);
  EXPECT_EQ(count_of(page.substr(idle, end - idle), "queue "), 3u) << page.substr(idle, end - idle);
  EXPECT_NE(page.find(", queue 3 (", idle), std::string::npos);
  EXPECT_EQ(count_of(page, "<path class=\"device\""), 0u) << "no empty strip drawn";
  std::size_t svg = page.find("<svg id=\"strips\"");
  ASSERT_NE(svg, std::string::npos);
  EXPECT_EQ(count_of(page.substr(svg, page.find("</svg>", svg) - svg), ">queue "), 0u) << "no queue's label";
  EXPECT_EQ(count_of(page, "<path class=\"host\""), 1u) << "the thread's strip stays";
  // The utilisation table and the header still count their commands.
  std::size_t table = page.find("<table id=\"utilisation\">");
  ASSERT_NE(table, std::string::npos);
  EXPECT_EQ(count_of(page.substr(table, page.find("</table>", table) - table), "<tr><td>queue "), 3u);
  EXPECT_NE(page.find("<th>Commands timed</th><td>0</td>"), std::string::npos);
  EXPECT_NE(page.find("<th>Commands not timed</th><td>3</td>"), std::string::npos);
  if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace
