// A compute driver library "libKX.so" that does nothing: every name answers
// CL_SUCCESS (or a null handle) at once and the lock pair is empty, so that a
// measurement through it shows this library's own cost. It has one platform,
// so that binding succeeds.
#include <type_traits>

#include "kx_export_alias.h"
#include "kx_tables.h"

namespace {

template <typename Signature>
struct Nothing;
template <typename R, typename... A>
struct Nothing<R(A...)> {
  static R call(A...) {
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

int the_platform;

cl_int get_platform_ids(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  if ((num_entries == 0 && platforms) || (!platforms && !num_platforms)) return CL_INVALID_VALUE;
  if (platforms) platforms[0] = reinterpret_cast<cl_platform_id>(&the_platform);
  if (num_platforms) *num_platforms = 1;
  return CL_SUCCESS;
}

template <typename Signature>
constexpr auto implementation = &Nothing<Signature>::call;
template <>
constexpr auto implementation<kx_sig::clGetPlatformIDs> = &get_platform_ids;

}  // namespace

[[gnu::used]] static void minimal_driver_exports() {
#define KX_REQUIRED(slot, driver_name, signature) KX_EXPORT_ALIAS(driver_name, implementation<kx_sig::signature>);
#define KX_OPTIONAL(slot, driver_name, signature, fallback) KX_REQUIRED(slot, driver_name, signature)
#include "kx_driver.def"
}
