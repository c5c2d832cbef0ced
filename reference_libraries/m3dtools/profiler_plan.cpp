/*
 * Widens the settings into a plan of what must be recorded, then uses both to set the handling of
 * each slot in g_slot_mode.
 */
#include "profiler_plan.h"

#include "profiler_state.h"

namespace m3dtools {

Plan make_plan(const Settings& settings) {
  Plan plan;
  plan.device = settings.device_timing || settings.timeline;
  plan.objects = plan.device || settings.leaks;
  plan.every_call = settings.timeline || settings.errors || settings.call_log;
  plan.measures = settings.host_timing || plan.objects || plan.every_call || settings.html_report;
  return plan;
}

void choose_slot_modes(const Plan& plan, const Settings& settings) {
  for (int i = 0; i < kSlots; ++i) {
    std::uint8_t traits = kSlotTraits[i];
    // Full handling wins over host timing. With leaks alone switched on, the command, object and
    // hiding slots go full and the others just forward.
    bool full = plan.every_call || (plan.objects && (traits & (kTraitCommand | kTraitObjects | kTraitHides))) ||
                (plan.device && (traits & kTraitBuilds)) ||
                (settings.start_paused && (traits & kTraitStart));
    g_slot_mode[i] = full ? kFull : settings.host_timing ? kHostTimingOnly : kForward;
  }
}

}  // namespace m3dtools
