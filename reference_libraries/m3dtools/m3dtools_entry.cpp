// The reference tools library "libm3dtools_vireon.so": the exports the front
// library relies on (mclToolsInit, mclToolsRelease, the enabling getter) and
// the state of one profiling run between them.
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profiler_reader.h"
#include "profiler_service.h"
#include "profiler_write_pass.h"
#include "cutils/properties.h"
#include "kx_name_prefixes.h"
#include "profiler_builds.h"
#include "profiler_call_log.h"
#include "profiler_log.h"
#include "profiler_objects.h"
#include "profiler_folder.h"
#include "profiler_log_file.h"
#include "profiler_reports.h"
#include "profiler_plan.h"
#include "profiler_state.h"

namespace m3dtools {

void* g_driver_tier[kSlots];
void (*g_select_tier)(int) = nullptr;
Settings g_settings;
Plan g_plan;
std::uint8_t g_slot_mode[kSlots];
Calibration g_clock;
std::atomic<bool> g_closed{false};
std::atomic<bool> g_pause_at_start{false};

namespace {

const char* const kDriverNames[kSlots] = {
#define KX_API(slot, name, ...) KX_DRIVER_TIER_NAME(name),
#include "kx_api.def"
};

// A fork child is not profiled: its calls are forwarded, and at its exit
// nothing is read or written. (Reading events there would call a platform
// whose threads stayed in the parent, and may wait for them for good.)
void in_fork_child() {
  for (int i = 0; i < kSlots; ++i) set_slot_mode(i, kForward);
  g_closed.store(true);
  profiler_thread_in_fork_child();
  reader_in_fork_child();
}

std::uint64_t run_start_ticks = 0;

}  // namespace

}  // namespace m3dtools

using namespace m3dtools;

extern "C" {

KX_EXPORT void mclToolsInit(void* (*driver_symbol)(const char*)) {
  for (int i = 0; i < kSlots; ++i) g_driver_tier[i] = driver_symbol(kDriverNames[i]);
  g_select_tier = reinterpret_cast<void (*)(int)>(driver_symbol("mclToolsJumpTableSelectTarget"));
  g_settings = read_settings();
  g_plan = make_plan(g_settings);
  const bool full_shims = choose_slot_modes(g_plan, g_settings);
  start_clock(&g_clock);
  // Periodic reports convert ticks before the end: a first calibration now,
  // while no shim reads it (the end's covers the whole run).
  if (g_settings.report_interval) finish_clock(&g_clock);
  run_start_ticks = ticks();
  // Host timing or error lines alone never use the object table: its
  // address space is not even taken.
  if (full_shims) start_objects();
  start_output();
  // Before anything else writes to the folder, so that log.txt holds the
  // lines of its making.
  if (g_settings.log_file) start_log_file();
  start_call_log();
  // A run after an earlier one in the same process starts from zero.
  clear_builds();
  reset_thread_records();
  g_closed.store(false);
  static pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;
  pthread_once(&fork_handler_once, [] { pthread_atfork(nullptr, nullptr, in_fork_child); });
  if (g_plan.measures) start_timeline();
  // Neither thread waits for anything to start: this may run under the
  // driver's lock, which the reader's first reading takes.
  if (g_plan.device) start_reader();
  start_profiler_thread();
}

// Both threads end here, before the front library may unload this one:
// the reader after a last reading (commands still in flight are counted
// without device times), then the writer after taking what it handed on.
KX_EXPORT void mclToolsRelease(void*) {
  if (g_closed.exchange(true)) return;  // once per run
  settle_thread_records();
  if (g_plan.device) stop_reader();
  stop_profiler_thread();
  std::uint64_t end = ticks();
  finish_clock(&g_clock);
  if (!g_plan.measures) return;
  write_pass(true);  // what came after the writer's last pass, or all of it without that thread
  finish_timeline();
  write_reports(end, true);
}

// The enabling getter: a name with a dot is a property, any other an
// environment variable (ignored by set-id programs); the value as a number.
KX_EXPORT int m3dToolsDrvGetEnvironmentVariable(const char* name, int, char*) {
  if (!name) return 0;
  if (std::strchr(name, '.')) {
    char value[PROPERTY_VALUE_MAX];
    property_get(name, value, "0");
    return std::atoi(value);
  }
  const char* value = secure_getenv(name);
  return value ? std::atoi(value) : 0;
}

}  // extern "C"

namespace m3dtools {
std::uint64_t run_start() { return run_start_ticks; }
}  // namespace m3dtools
