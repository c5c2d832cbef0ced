// The profiler's HTML report of a program with many threads, through the
// whole stack: strips for the busiest threads only (the page says how many
// were left out), and a thread name with markup, control characters and a
// byte that is not UTF-8 shown escaped and replaced.
#include <pthread.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_cl.h"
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
  constexpr int kThreads = 70;  // and the main thread: 71 with calls, 64 strips
  std::string ended = kx_test::how_child_ends(
      [&] {
        std::string properties = "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" +
                                 folder.string() + ",debug.dvk.log_file=" + (folder / "log").string();
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        cl_platform_id platform = nullptr;
        if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) std::_Exit(3);
        // One after another, each making one more call than the last, so
        // that the busiest are the last ones.
        for (int i = 0; i < kThreads; ++i) {
          std::thread([&, i] {
            if (i == kThreads - 1) pthread_setname_np(pthread_self(), "t<b>&\"\x7f\xc2\x85\xc3");
            char name[256];
            for (int k = 0; k <= 40 * i; ++k) clGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof name, name, nullptr);
          }).join();
        }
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
  if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace
