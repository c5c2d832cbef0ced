#include "profiler_plan.h"

#include "profiler_state.h"

namespace m3dtools {

Plan make_plan(const Settings& settings) {
  Plan plan;
  plan.device = settings.device_timing || settings.timeline;
  plan.objects = plan.device || settings.leaks;
  plan.counts = settings.leaks;
  plan.call_lines = settings.call_log || settings.call_log_to_log;
  plan.every_call = settings.timeline || plan.call_lines;
  plan.measures = settings.host_timing || plan.objects || plan.every_call || settings.html_report;
  return plan;
}

bool choose_slot_modes(const Plan& plan, const Settings& settings) {
  bool any_full = false;
  for (int i = 0; i < kSlots; ++i) {
    std::uint8_t traits = kSlotTraits[i];
    // Error lines name a failed launch's kernel from the object table: the
    // objects made are followed for them too, while the calls that only use
    // objects keep the lean shim. Retains and releases change only the
    // counts, which the leak report alone reads: without it they keep the
    // lean shim (a release that takes queues with it, which device timing
    // must see first, is a command's trait).
    bool full = plan.every_call || (plan.objects && (traits & (kTraitCommand | kTraitObjects | kTraitHides))) ||
                (plan.counts && (traits & kTraitCounts)) || (plan.device && (traits & kTraitBuilds)) ||
                (settings.errors && (traits & kTraitObjects)) || (settings.start_paused && (traits & kTraitStart));
    if (full) set_slot_mode(i, kFull);
    else if (settings.errors) set_slot_mode(i, settings.host_timing ? kTimedChecked : kChecked);
    else set_slot_mode(i, settings.host_timing ? kHostTimingOnly : kForward);
    any_full = any_full || full;
  }
  return any_full;
}

}  // namespace m3dtools
