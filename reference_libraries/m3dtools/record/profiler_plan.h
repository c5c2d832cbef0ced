// What a run does, following from its settings: worked out once at the
// start (mclToolsInit), before the shim tier can be selected, and read by
// every part that would otherwise combine the controls itself.
#pragma once

#include <cstdint>

#include "profiler_settings.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

struct Plan {
  // Device times are read (for their report or the timeline): queues are
  // made profiling-enabled and each command's event is kept until read.
  bool device = false;
  // The program's objects are followed: for device times (queues, kernels'
  // names) and for the leak report.
  bool objects = false;
  // Their counts too, each retain and release: for the leak report alone.
  bool counts = false;
  // Every call runs its full shim: the timeline and the call log see each
  // one. (Error lines alone need only the result: see choose_slot_modes.)
  bool every_call = false;
  // Each call gets a line: in the call log's file, in the log, or both.
  bool call_lines = false;
  // Anything is measured at all: the final reading and the reports are made.
  bool measures = false;
};

Plan make_plan(const Settings& settings);
// Which shim each slot runs (g_slot_mode): the full one where the plan needs
// what the function's full shim does (kSlotTraits), else host timing alone
// or none, with the result's test for the error line when errors are on.
// Returns whether any slot runs its full shim: the only code that uses the
// object table.
bool choose_slot_modes(const Plan& plan, const Settings& settings);

extern Plan g_plan;

}  // namespace m3dtools
#pragma GCC visibility pop
