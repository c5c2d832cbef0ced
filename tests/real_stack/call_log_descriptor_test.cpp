// Neither the call log nor the log (the profiler's error lines and exit
// summary, through the services library) ever writes into a file of the
// program's: a program that closes its descriptors after its first calls
// (as daemons do) and then opens files of its own, one of which takes the
// number the call log's file or standard error had, keeps those files as it
// wrote them. Nor does the log end a program whose standard error is a pipe
// nobody reads with SIGPIPE. Each program in a child process, under a
// timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kx_cl.h"
#include "kx_first_device.h"
#include "kx_test_support.h"

namespace {

namespace fs = std::filesystem;

using kx_test::read_text;

TEST(CallLogDescriptor, AProgramThatClosesItsDescriptorsKeepsItsOwnFilesAsItWroteThem) {
  if (kx_test::how_child_ends([] {
        kx_test::Device d;
        std::_Exit(kx_test::first_device(&d) ? 0 : 1);
      }) != "exit 0")
    GTEST_SKIP() << "no OpenCL device for this architecture";
  char pattern[] = "/tmp/kx-call-log-fds-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  const std::string properties =
      "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.call_log=1,debug.cl.profiler.call_log_flush=1,"
      "debug.cl.profiler.output_dir=" +
      (folder / "out").string();
  constexpr int kFiles = 32;
  const std::string ended = kx_test::how_child_ends(
      [&] {
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        kx_test::Device d;
        if (!kx_test::first_device(&d)) std::_Exit(2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        int files[kFiles];
        for (int i = 0; i < kFiles; ++i)
          files[i] =
              open((folder / ("mine." + std::to_string(i))).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        char name[256];
        for (int i = 0; i < 20; ++i) clGetDeviceInfo(d.device, CL_DEVICE_NAME, sizeof name, name, nullptr);
        for (int fd : files) {
          if (fd < 0 || write(fd, "mine\n", 5) != 5) std::_Exit(3);
          close(fd);
        }
        std::_Exit(0);
      },
      60);
  ASSERT_EQ(ended, "exit 0");
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = folder / ("mine." + std::to_string(i));
    EXPECT_EQ(read_text(file), "mine\n") << file << " holds bytes the program did not write";
  }
  std::error_code ignored;
  if (!::testing::Test::HasFailure()) fs::remove_all(folder, ignored);
}

// A call that fails, for an error line in the log.
void failing_call(const kx_test::Device& d) { clGetDeviceInfo(d.device, 0x7fff, 0, nullptr, nullptr); }

TEST(LogDescriptor, AProgramThatClosesStandardErrorKeepsTheFileThatTakesItsNumber) {
  KX_REQUIRE_DEVICE();
  char pattern[] = "/tmp/kx-log-fds-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  const std::string properties =
      "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + (folder / "out").string();
  constexpr int kFiles = 8;
  const std::string ended = kx_test::how_child_ends(
      [&] {
        int fd = open((folder / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 2) != 2) std::_Exit(2);
        close(fd);
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        kx_test::Device d;
        if (!kx_test::first_device(&d)) std::_Exit(2);
        failing_call(d);  // its line goes to standard error as it is now
        for (int fd = 0; fd < 1024; ++fd) close(fd);
        for (int i = 0; i < kFiles; ++i) {  // 0, 1, 2, ...
          const fs::path mine = folder / ("mine." + std::to_string(i));
          if (open(mine.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644) != i) std::_Exit(3);
        }
        failing_call(d);
        for (int i = 0; i < kFiles; ++i)
          if (write(i, "mine\n", 5) != 5) std::_Exit(4);
        std::exit(0);  // and the exit summary
      },
      60);
  ASSERT_EQ(ended, "exit 0");
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = folder / ("mine." + std::to_string(i));
    EXPECT_EQ(read_text(file), "mine\n") << file << " holds bytes the program did not write";
  }
  const std::string before = read_text(folder / "stderr");
  EXPECT_NE(before.find("clGetDeviceInfo: CL_INVALID_VALUE"), std::string::npos) << before;
  std::error_code ignored;
  if (!::testing::Test::HasFailure()) fs::remove_all(folder, ignored);
}

TEST(LogDescriptor, StandardErrorAPipeWithoutReaderEndsNoProgram) {
  KX_REQUIRE_DEVICE();
  char pattern[] = "/tmp/kx-log-pipe-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  const std::string properties =
      "debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=" + (folder / "out").string();
  const std::string ended = kx_test::how_child_ends(
      [&] {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 2) != 2) std::_Exit(2);
        close(ends[0]), close(ends[1]);
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        kx_test::Device d;
        if (!kx_test::first_device(&d)) std::_Exit(2);
        failing_call(d);
        std::exit(0);  // and the exit summary
      },
      60);
  EXPECT_EQ(ended, "exit 0") << "signal " << SIGPIPE << " is SIGPIPE";
  EXPECT_TRUE(fs::exists(folder / "out" / "host_timing.txt"));
  std::error_code ignored;
  if (!::testing::Test::HasFailure()) fs::remove_all(folder, ignored);
}

}  // namespace
