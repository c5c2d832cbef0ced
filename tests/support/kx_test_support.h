// Helpers shared by the tests: calling any exported function by name with a
// uniform argument list, reading the test data files, and running a scenario
// in a child process under a deadline (kx_deadline.h).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kx_deadline.h"

namespace kx_test {

// The longest parameter list of the API (clEnqueueRecordingSVMMERO).
inline constexpr int kMaxArgs = 17;
using Args = std::array<std::uintptr_t, kMaxArgs>;

// Calls `fn` with 17 integer-class arguments. On x86-64 and arm64 a callee
// with fewer integer or pointer parameters reads exactly the first ones, in
// registers and 8-byte stack slots alike, so this reaches every API function.
inline std::uintptr_t call_with(void* fn, const Args& a) {
  using Generic =
      std::uintptr_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                         std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                         std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
  return reinterpret_cast<Generic>(fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                                       a[13], a[14], a[15], a[16]);
}

// The cl_int in a result register (its upper half is not part of the value).
inline std::int32_t as_status(std::uintptr_t raw) { return static_cast<std::int32_t>(raw); }

// The library under test as this process loaded it.
inline void* opencl_library() {
  static void* handle = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_NOLOAD);
  return handle;
}

inline void* library_symbol(const char* name) { return dlsym(opencl_library(), name); }

// The whole text of a file, byte for byte; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch folder of the case's own, /tmp/kx-<name>-XXXXXX, removed
// unless the case failed (what it held then helps to see why).
struct ScratchFolder {
  explicit ScratchFolder(const std::string& name) {
    std::string pattern = "/tmp/kx-" + name + "-XXXXXX";
    path = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::filesystem::path path;
};

// The lines of `text`, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The rows of a text report's section whose title starts with `title`,
// each split at blanks (the heading line left out). A title is a line that
// starts with a capital and holds " (", which no row does.
inline std::vector<std::vector<std::string>> report_section(const std::string& report, const std::string& title) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(report);
  bool inside = false, heading = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isupper(static_cast<unsigned char>(line[0])) && line.find(" (") != std::string::npos) {
      inside = line.rfind(title, 0) == 0, heading = inside;
      continue;
    }
    if (!inside) continue;
    if (heading) {
      heading = false;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// The rows of one kind of tests/data/expected_api.txt, the specified facts
// the tests compare with: each row's fields after its kind.
inline std::vector<std::vector<std::string>> expected_rows(const std::string& kind) {
  std::ifstream in(std::string(KX_TEST_DATA) + "/expected_api.txt");
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first) || first != kind) continue;
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

// The names of the API slot order, by slot.
inline const std::vector<std::string>& api_slot_order() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& row : expected_rows("slot")) out.push_back(row.at(1));
    return out;
  }();
  return names;
}

// One row of the driver binding table.
struct DriverRow {
  int slot;
  std::string name;        // looked up in libKX.so
  std::string stands_for;  // the API function, "-" for the lock pair
  std::string if_missing;  // "required" or the fallback stub's name
};

inline const std::vector<DriverRow>& driver_binding() {
  static const std::vector<DriverRow> rows = [] {
    std::vector<DriverRow> out;
    for (const auto& row : expected_rows("driver"))
      out.push_back({std::stoi(row.at(0)), row.at(1), row.at(2), row.at(3)});
    return out;
  }();
  return rows;
}

// An exported data object as the process sees it: the first definition in
// the global scope, which is this executable's own copy where it links the
// object directly (a copy relocation).
inline void* exported_object(const char* name) { return dlsym(RTLD_DEFAULT, name); }

// Slot `i` of an exported table of function pointers.
inline void* exported_slot(const char* table, int i) { return static_cast<void* const*>(exported_object(table))[i]; }

// An exported binding flag.
inline int exported_flag(const char* flag) { return *static_cast<const unsigned char*>(exported_object(flag)); }

// How a child that ended did: "exit 0", "exit 3", "signal 11".
inline std::string how_status_ended(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "unknown";
}

// Waits for `child` for the deadline of `seconds` (deadline_seconds); one
// still alive then is killed (an emulator's child can hang where its own
// alarm never fires), and one that its alarm ended (SIGALRM) hung too.
// Returns how it ended ("exit 0", "signal 11", above), or for a hang the
// report "hang: <case>: <what> (<its step>) ...", written to standard error
// at once as well.
inline std::string how_child_ended(pid_t child, unsigned seconds, const std::string& what = "the child",
                                   const ChildStep* step = nullptr, unsigned alarm_seconds = 0) {
  if (child < 0) return "no child";
  const unsigned limit_ms = deadline_seconds(seconds) * 1000u;
  int status = 0;
  for (unsigned waited_ms = 0;; waited_ms += 10) {
    pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0) return "no child";
    if (waited_ms >= limit_ms) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return hang_report(what, step, "was still running and was killed", seconds);
    }
    usleep(10000);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    return hang_report(what, step, "was ended by its alarm (SIGALRM)", alarm_seconds ? alarm_seconds : seconds);
  return how_status_ended(status);
}

// Runs `scenario` in a forked child, which then calls exit(0) (so its exit
// handlers run) unless the scenario ended it otherwise; a child still alive
// after the deadline of `seconds` is ended by its alarm, and one the alarm
// cannot end is killed by the parent 10 s (scaled) later. Returns how it
// ended (above); a hang's report names `what` and the step the child was in
// (child_step: "in its scenario", "in its exit handlers", or what the
// scenario named).
inline std::string how_child_ends(const std::function<void()>& scenario, unsigned seconds = 20,
                                  const std::string& what = "the child") {
  ChildStep* step = new_child_step_page();
  const unsigned alarm_seconds = deadline_seconds(seconds);
  pid_t child = fork();
  if (child == 0) {
    child_step_page() = step;
    child_step("in its scenario");
    alarm(alarm_seconds);
    scenario();
    child_step("in its exit handlers");
    std::exit(0);
  }
  std::string ended = how_child_ended(child, seconds + 10, what, step, seconds);
  if (step) munmap(step, sizeof *step);
  return ended;
}

}  // namespace kx_test
