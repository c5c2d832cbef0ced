// The public tier. A tabled entry point reads its slot of g_JumpTableActive
// once and jumps to the function found there with the caller's arguments
// untouched: a load and an indirect tail jump, in every build.
// clGetPlatformIDs, the ML pair and the direct vendor entry points do more
// and live with their subsystems.
#include "kx_forwarding_stub.h"
#include "kx_internal.h"

#define KX_TABLED_PROTOCOL(slot, name) KX_FORWARDING_STUB(g_JumpTableActive, slot, name)
#define KX_TABLED_UNLOCKED KX_TABLED_PROTOCOL
#define KX_TABLED_CONSTANT KX_TABLED_PROTOCOL
#define KX_TABLED_CUSTOM KX_TABLED_PROTOCOL
#define KX_TABLED_DISCOVERY(slot, name)

asm(".text\n"
#define KX_API(slot, name, result, params, not_ready, driver_tier, ...) KX_TABLED_##driver_tier(slot, name)
#include "kx_api.def"
);
