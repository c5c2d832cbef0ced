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

  // The trace-marker payloads of the marker file, one line each
  // ("B|pid|name", "E|pid"), read from its systrace text lines; a line that
  // is not in that format shows as "malformed: <line>".
  std::string trace() const {
    std::ifstream in(marker_);
    std::string line, payloads;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      payloads += payload_of(line) + "\n";
    }
    return payloads;
  }

  // "<task>-<tid> (<pid>) [<cpu>] ..... <s>.<us>: tracing_mark_write: <payload>"
  static std::string payload_of(const std::string& line) {
    static const std::string kEvent = ": tracing_mark_write: ";
    std::size_t event = line.find(kEvent);
    std::size_t open = line.rfind(" (", event);
    std::size_t dash = line.rfind('-', open);
    bool ok = event != std::string::npos && open != std::string::npos && dash != std::string::npos && dash > 0;
    if (ok) {
      std::istringstream fields(line.substr(dash + 1, event - dash - 1));
      long tid = 0, pid = 0, cpu = -1;
      char p1 = 0, p2 = 0, b1 = 0, b2 = 0, dot = 0;
      std::string flags;
      unsigned long seconds = 0;
      std::string micros;
      fields >> tid >> p1 >> pid >> p2 >> b1 >> cpu >> b2 >> flags >> seconds >> dot >> micros;
      ok = fields && tid > 0 && pid == getpid() && p1 == '(' && p2 == ')' && b1 == '[' && b2 == ']' && cpu >= 0 &&
           flags == "....." && dot == '.' && micros.size() == 6 && fields.peek() == EOF;
    }
    return ok ? line.substr(event + kEvent.size()) : "malformed: " + line;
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
