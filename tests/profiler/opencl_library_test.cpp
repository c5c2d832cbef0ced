// The "libOpenCL.so" that the profiler opens for the tools library is the
// link beside this library, and only when it leads to this very library:
// when there is none, or it is another OpenCL library, nothing is opened and
// the symbol service's fallback searches the global scope. This executable
// loads a private copy of the library, so that what lies beside it is the
// test's choice.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kx_fake_stack.h"
#include "profiler_support.h"

extern "C" {
__attribute__((visibility("default"))) int kx_probe_symbol = 1;
}

namespace {

namespace fs = std::filesystem;

class PrivateCopy {
 public:
  PrivateCopy() {
    char dir[] = "/tmp/kx_private_opencl_XXXXXX";
    dir_ = mkdtemp(dir);
    fs::copy_file(KX_OPENCL_LIBRARY, dir_ / "libOpenCL.so.1");
  }
  ~PrivateCopy() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

  // Loads the copy and runs clGetPlatformIDs with the profiler on; returns
  // the symbol service it handed to the tools library.
  kx_test::DriverSymbol load_profiled() {
    library_ = dlopen((dir_ / "libOpenCL.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library_, nullptr) << dlerror();
    if (!library_) return nullptr;
    auto get_platform_ids = reinterpret_cast<decltype(&clGetPlatformIDs)>(dlsym(library_, "clGetPlatformIDs"));
    EXPECT_EQ(get_platform_ids(0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(kx_test::count_of("mclToolsInit"), 1u) << "the load completes";
    return kx_test::symbol_service();
  }

  void* library() const { return library_; }

 private:
  fs::path dir_;
  void* library_ = nullptr;
};

TEST(OpenCLLibrary, TheLinkBesideThisLibraryOpensThisLibrary) {
  kx_test::FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  PrivateCopy copy;
  fs::create_symlink("libOpenCL.so.1", copy.dir() / "libOpenCL.so");
  auto service = copy.load_profiled();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service("clFinish"), dlsym(copy.library(), "clFinish"));
  EXPECT_EQ(service("kx_probe_symbol"), nullptr) << "not the global scope";
}

TEST(OpenCLLibrary, WithoutTheLinkNothingIsOpened) {
  kx_test::FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  PrivateCopy copy;
  auto service = copy.load_profiled();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service("kx_probe_symbol"), &kx_probe_symbol) << "the fallback searches the global scope";
}

TEST(OpenCLLibrary, AnotherOpenCLLibraryBesideItIsNotOpened) {
  // The system's OpenCL loader, where it is installed for this machine.
  fs::path other;
  for (const auto& dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu"}) {
    fs::path candidate = fs::path(dir) / "libOpenCL.so.1";
    if (fs::exists(candidate) && dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) other = candidate;
  }
  if (other.empty()) GTEST_SKIP() << "no other OpenCL library loads on this machine";
  kx_test::FakeStack stack("profiler", kx_test::kProfilerOn);
  kx_test::set_getters(1, 0);
  PrivateCopy copy;
  fs::copy_file(other, copy.dir() / "libOpenCL.so");
  auto service = copy.load_profiled();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service("kx_probe_symbol"), &kx_probe_symbol) << "the other library was not opened";
}

// The program closes its own handle of the library and exits: the library's
// own handle is then the last one, and the release at exit must not close
// it under the code that runs the release.
TEST(OpenCLLibrary, ExitAfterTheProgramClosedTheLibrary) {
  std::string end = kx_test::how_child_ends([] {
    kx_test::FakeStack stack("profiler", kx_test::kProfilerOn);
    kx_test::set_getters(1, 0);
    {
      PrivateCopy copy;
      fs::create_symlink("libOpenCL.so.1", copy.dir() / "libOpenCL.so");
      if (!copy.load_profiled()) std::exit(3);
      dlclose(copy.library());
    }
    std::exit(0);
  });
  EXPECT_EQ(end, "exit 0");
}

}  // namespace
