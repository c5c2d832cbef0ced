// The wrapper protocol of the driver tier: every wrapped call takes the
// driver's global lock, opens a system-trace section when tracing is on, calls
// the driver, closes the section when tracing is (still) on, and releases the
// lock. The driver lock must be released on every path; there is only one.
#pragma once

#include <cutils/trace.h>

#include <type_traits>

#include "kx_internal.h"
#include "kx_name_prefixes.h"

namespace kx_driver_call {

// The module path every locked call passes to the driver lock.
inline constexpr const char kModulePath[] = "openclwrapper/kx/src/kx_api_entry_points";
// The driver-tier prefix; a member's trace name is its name without it.
inline constexpr const char kMemberPrefix[] = KX_DRIVER_TIER_PREFIX;
inline constexpr std::size_t kMemberPrefixLength = sizeof kMemberPrefix - 1;

// Where each driver name sits in g_JumpTableKX, by the signature it stands for.
namespace driver_function {
#define KX_REQUIRED(slot, driver_name, signature) \
  inline constexpr auto signature = &KxComputeDriverFunctions::driver_name;
#define KX_OPTIONAL(slot, driver_name, signature, fallback) KX_REQUIRED(slot, driver_name, signature)
#include "kx_driver.def"
}  // namespace driver_function

// The line of each entry point's row in kx_api.def: what it reports to the
// driver lock, one distinct line per entry point.
namespace line {
#define KX_API(slot, name, ...) inline constexpr unsigned name = __LINE__;
#define KX_ML(slot, name, ...) inline constexpr unsigned name = __LINE__;
#define KX_DIRECT(name, ...) inline constexpr unsigned name = __LINE__;
#include "kx_api.def"
}  // namespace line

// Binding publishes the complete tables with a release store of the flag; a
// call made before that (by an exported name) must not reach an empty slot.
inline bool driver_bound() { return g_kxInitialized.load(std::memory_order_acquire) != 0; }
inline bool ml_bound() { return g_mlbInitialized.load(std::memory_order_acquire) != 0; }

// The trace test, made afresh at each edge of the section: the panel bit
// first, the system trace tags only when it is set.
inline bool tracing() {
  const auto* panel = reinterpret_cast<const unsigned char*>(g_JumpTableDVK.get_panel_settings());
  return (panel[kx_panel::kTraceByte] & kx_panel::kTraceMask) && (atrace_get_enabled_tags() & ATRACE_TAG_GRAPHICS);
}

// Runs `call` under the protocol; `function` is the name passed to the lock,
// `trace_name` the section's name.
template <typename Call>
[[gnu::always_inline]] inline auto locked(const char* function, const char* trace_name, unsigned line, Call&& call) {
  g_JumpTableKX.kx_common_lock_global_mutex(kModulePath, function, line);
  if (tracing()) atrace_begin_body(trace_name);
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    if (tracing()) atrace_end_body();
    g_JumpTableKX.kx_common_unlock_global_mutex();
  } else {
    auto result = call();
    if (tracing()) atrace_end_body();
    g_JumpTableKX.kx_common_unlock_global_mutex();
    return result;
  }
}

}  // namespace kx_driver_call

// A driver-tier member's name and trace name share one string.
#define KX_MEMBER_NAME(name) KX_DRIVER_TIER_NAME(name)
#define KX_MEMBER(name, call) \
  ::kx_driver_call::locked(KX_MEMBER_NAME(name), &KX_MEMBER_NAME(name)[::kx_driver_call::kMemberPrefixLength], \
                           ::kx_driver_call::line::name, call)
