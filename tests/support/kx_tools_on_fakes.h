// The reference tools library on its own, over a driver tier of stand-ins:
// loaded as the front library loads it, started with the given properties
// and called through its shims. The stand-ins make distinct handles, and
// commands whose events never complete unless told to; they count the
// profiler's questions about events. For the tests and benchmarks of the
// profiler's own costs (memory, limits), which need no platform.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kx_cl.h"

namespace kx_fakes {

inline std::atomic<std::uintptr_t> next_handle{0x10000000};
inline std::atomic<long> event_queries{0};
inline std::atomic<bool> commands_complete{false};

inline void* new_handle() { return reinterpret_cast<void*>(next_handle.fetch_add(64)); }

inline cl_int succeed() { return CL_SUCCESS; }
inline cl_int refuse() { return CL_INVALID_OPERATION; }
inline void select_tier(int) {}
inline cl_event create_user_event(cl_context, cl_int* errcode) {
  if (errcode) *errcode = CL_SUCCESS;
  return static_cast<cl_event>(new_handle());
}
inline cl_int enqueue_marker(cl_command_queue, cl_uint, const cl_event*, cl_event* event) {
  if (event) *event = static_cast<cl_event>(new_handle());
  return CL_SUCCESS;
}
inline cl_int event_profiling_info(cl_event, cl_profiling_info, size_t size, void* value, size_t*) {
  event_queries.fetch_add(1, std::memory_order_relaxed);
  if (!commands_complete.load(std::memory_order_relaxed)) return CL_PROFILING_INFO_NOT_AVAILABLE;
  if (value && size >= sizeof(cl_ulong)) *static_cast<cl_ulong*>(value) = 1000;
  return CL_SUCCESS;
}
inline cl_int event_info(cl_event, cl_event_info what, size_t size, void* value, size_t*) {
  event_queries.fetch_add(1, std::memory_order_relaxed);
  if (what == CL_EVENT_COMMAND_EXECUTION_STATUS && value && size >= sizeof(cl_int))
    *static_cast<cl_int*>(value) = commands_complete.load(std::memory_order_relaxed) ? CL_COMPLETE : CL_QUEUED;
  return CL_SUCCESS;
}

// The symbol service: the stand-ins by driver-tier name, a refusal for the rest.
inline void* driver_symbol(const char* name) {
  std::string n = name;
  auto is = [&](const char* function) { return n == std::string("mCLDrvAPI_") + function; };
  if (n == "mclToolsJumpTableSelectTarget") return reinterpret_cast<void*>(&select_tier);
  if (is("clCreateUserEvent")) return reinterpret_cast<void*>(&create_user_event);
  if (is("clEnqueueMarkerWithWaitList")) return reinterpret_cast<void*>(&enqueue_marker);
  if (is("clGetEventProfilingInfo")) return reinterpret_cast<void*>(&event_profiling_info);
  if (is("clGetEventInfo")) return reinterpret_cast<void*>(&event_info);
  if (is("clFinish") || is("clRetainEvent") || is("clReleaseEvent") || is("clFlush"))
    return reinterpret_cast<void*>(&succeed);
  return reinterpret_cast<void*>(&refuse);
}

// The tools library, started: its shims by name, and its end of the run.
struct Tools {
  void* library = nullptr;
  void (*release)(void*) = nullptr;
  template <typename F>
  F* shim(const char* function) const {
    return reinterpret_cast<F*>(dlsym(library, (std::string("mCLShimAPI_") + function).c_str()));
  }
};

// Loads `path` and starts a run with `properties` (OPENCLWRAPPER_PROPERTIES);
// library is null when it could not be loaded.
inline Tools start_tools(const char* path, const std::string& properties) {
  setenv("OPENCLWRAPPER_PROPERTIES", properties.c_str(), 1);
  Tools t;
  t.library = dlopen(path, RTLD_NOW);
  if (!t.library) return t;
  auto init = reinterpret_cast<void (*)(void* (*)(const char*))>(dlsym(t.library, "mclToolsInit"));
  t.release = reinterpret_cast<void (*)(void*)>(dlsym(t.library, "mclToolsRelease"));
  if (!init || !t.release) {
    t.library = nullptr;
    return t;
  }
  init(&driver_symbol);
  return t;
}

// This process's resident set and address space, in kB (/proc/self/status).
struct Memory {
  long rss_kb = 0, virtual_kb = 0;
};
inline Memory memory_now() {
  Memory m;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("VmSize:", 0) == 0) m.virtual_kb = std::atol(line.c_str() + 7);
  }
  return m;
}

}  // namespace kx_fakes
