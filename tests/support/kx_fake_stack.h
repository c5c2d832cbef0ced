// The library under test over a fake vendor root of the build tree. Construct
// one first thing in a test: it points the platform layer at the root, at a
// fresh trace marker file and at the given properties. The library reads
// these when it first needs them, so they hold for the whole process.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_journal.h"

namespace kx_test {

class FakeStack {
 public:
  explicit FakeStack(const std::string& root, const std::string& properties = "") {
    use_root(root);
    char marker[] = "/tmp/kx_trace_marker_XXXXXX";
    int fd = mkstemp(marker);
    if (fd >= 0) close(fd);
    marker_ = marker;
    setenv("OPENCLWRAPPER_TRACE_MARKER", marker_.c_str(), 1);
    setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
  }
  ~FakeStack() { unlink(marker_.c_str()); }
  FakeStack(const FakeStack&) = delete;
  FakeStack& operator=(const FakeStack&) = delete;

  // Points the library at another root (for a retry after a failure).
  void use_root(const std::string& root) {
    root_ = std::string(KX_TEST_ROOTS) + "/" + root;
    setenv("OPENCLWRAPPER_VENDOR_ROOT", root_.c_str(), 1);
  }

  const std::string& root() const { return root_; }

  // A vendor library of the current root, if this process has loaded it.
  void* loaded(const std::string& file) const {
    return dlopen((root_ + "/lib64/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  }

  std::string trace() const {
    std::ifstream in(marker_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The lines a section named `name` writes, on this process.
  static std::string begin_line(const std::string& name) { return "B|" + std::to_string(getpid()) + "|" + name + "\n"; }
  static std::string end_line() { return "E|" + std::to_string(getpid()) + "\n"; }

 private:
  std::string root_;
  std::string marker_;
};

// The properties that turn system tracing of driver calls on (the graphics
// tag); the panel bit is the journal's.
inline constexpr const char* kTraceTags = "debug.atrace.tags.enableflags=2";

}  // namespace kx_test
