// The default tier: what every entry point answers before the compute driver
// is bound, and what stands in an optional driver slot that the driver lacks.
// A stub reads no argument, writes through no pointer and touches no state.
#include "kx_internal.h"

extern "C" {
#define KX_STUB(name, result, params, not_ready) \
  KX_EXPORT result mCLDefaultAPI_##name(KX_TYPES(params)) { return not_ready; }
#define KX_API(slot, name, result, params, not_ready, ...) KX_STUB(name, result, params, not_ready)
#define KX_ML(slot, name, result, params, not_ready, ...) KX_STUB(name, result, params, not_ready)
#define KX_DIRECT(name, result, params, not_ready) KX_STUB(name, result, params, not_ready)
#include "kx_api.def"
}
