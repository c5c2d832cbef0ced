// Helpers shared by the tests: calling any exported function by name with a
// uniform argument list, reading the test data files, and running a scenario
// in a child process.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kx_test {

// The longest parameter list of the API (clEnqueueRecordingSVMMERO).
inline constexpr int kMaxArgs = 17;
using Args = std::array<std::uintptr_t, kMaxArgs>;

// Calls `fn` with 17 integer-class arguments. On x86-64 and arm64 a callee
// with fewer integer or pointer parameters reads exactly the first ones, in
// registers and 8-byte stack slots alike, so this reaches every API function.
inline std::uintptr_t call_with(void* fn, const Args& a) {
  using Generic = std::uintptr_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                     std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                     std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                     std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                     std::uintptr_t);
  return reinterpret_cast<Generic>(fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                       a[10], a[11], a[12], a[13], a[14], a[15], a[16]);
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
    for (const auto& row : expected_rows("driver")) out.push_back({std::stoi(row.at(0)), row.at(1), row.at(2), row.at(3)});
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

// Waits for `child` at most `seconds`; one still alive then is killed and
// reported as "hang" (an emulator's child can hang where its own alarm never
// fires). Else how it ended: "exit 0", "exit 3", "signal 11", "signal 14" (its
// alarm).
inline std::string how_child_ended(pid_t child, unsigned seconds) {
  if (child < 0) return "no child";
  int status = 0;
  for (unsigned waited_ms = 0;; waited_ms += 10) {
    pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0) return "no child";
    if (waited_ms >= seconds * 1000u) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "hang";
    }
    usleep(10000);
  }
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "unknown";
}

// Runs `scenario` in a forked child, which then calls exit(0) (so its exit
// handlers run) unless the scenario ended it otherwise; a child still alive
// after `seconds` is killed by its alarm, and one the alarm cannot end is
// killed a little later by the parent. Returns how it ended (above).
inline std::string how_child_ends(const std::function<void()>& scenario, unsigned seconds = 20) {
  pid_t child = fork();
  if (child == 0) {
    alarm(seconds);
    scenario();
    std::exit(0);
  }
  return how_child_ended(child, seconds + 10);
}

}  // namespace kx_test
