// The call log never writes into a file of the program's: a program that
// closes every descriptor above 2 after its first call (as daemons do) and
// then opens files of its own, one of which takes the number the call log's
// file had, keeps those files as it wrote them, with each line written at
// once. One program in a child process, under a timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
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
      "debug.cl.profiler.output_dir=" + (folder / "out").string();
  constexpr int kFiles = 32;
  const std::string ended = kx_test::how_child_ends(
      [&] {
        setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
        kx_test::Device d;
        if (!kx_test::first_device(&d)) std::_Exit(2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        int files[kFiles];
        for (int i = 0; i < kFiles; ++i)
          files[i] = open((folder / ("mine." + std::to_string(i))).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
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

}  // namespace
