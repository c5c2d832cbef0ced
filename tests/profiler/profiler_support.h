// Shared steps of the profiler tests: switching the profiler's inputs, and
// telling from the journal which tier a call went through.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "fake_journal.h"
#include "kx_cl.h"
#include "kx_services_library.h"
#include "kx_test_support.h"

namespace kx_test {

inline constexpr const char* kProfilerOn = "debug.egl.profiler=1";

inline void set_getters(int opencl, int cl_profiler) {
  fake::set_result("getter:VIREON_PROFILER_ENABLE_OPENCL", std::uintptr_t(opencl));
  fake::set_result("getter:debug.cl.profiler", std::uintptr_t(cl_profiler));
}

// The panel settings' profiler default (little-endian: its bit is in the
// word's first byte).
inline void set_profiler_default(bool on) {
  fake::panel_settings()[kx_panel::kProfilerWord] = on ? kx_panel::kProfilerMask : 0;
}

// Discovery through the public entry point, asking for the count only.
inline cl_int get_platform_ids() { return clGetPlatformIDs(0, nullptr, nullptr); }

inline std::size_t count_of(const std::string& name) { return fake::calls_named(name).size(); }

// clFinish went through the shim tier (the shim, then the driver).
inline bool finish_reaches_shim() {
  fake::clear();
  clFinish(nullptr);
  return count_of("mCLShimAPI_clFinish") == 1 && count_of("kx_finish") == 1;
}

// clFinish went straight to the driver tier.
inline bool finish_reaches_driver_only() {
  fake::clear();
  clFinish(nullptr);
  return count_of("mCLShimAPI_clFinish") == 0 && count_of("kx_finish") == 1;
}

using DriverSymbol = void* (*)(const char*);

// The symbol service the library handed to the tools library.
inline DriverSymbol symbol_service() {
  auto inits = fake::calls_named("mclToolsInit");
  return inits.empty() ? nullptr : reinterpret_cast<DriverSymbol>(inits.back().args[0]);
}

// Runs `scenario` in a child process that then exits normally, so that the
// library's exit handlers run; returns what the fake tools library wrote at
// exit.
inline std::string exit_log_of(const std::function<void()>& scenario) {
  char log[] = "/tmp/kx_tools_exit_XXXXXX";
  close(mkstemp(log));
  setenv("FAKE_TOOLS_EXIT_LOG", log, 1);
  ChildStep* step = new_child_step_page();
  const unsigned alarm_seconds = deadline_seconds(60);
  pid_t child = fork();
  if (child == 0) {
    child_step_page() = step;
    child_step("in its scenario");
    alarm(alarm_seconds);
    scenario();
    child_step("in its exit handlers");
    std::exit(0);
  }
  std::string ended = how_child_ended(child, 70, "the child whose exit log is read", step, 60);
  if (step) munmap(step, sizeof *step);
  std::string text = read_text(log);
  unlink(log);
  return ended == "exit 0" ? text : "child failed";
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kx_test
