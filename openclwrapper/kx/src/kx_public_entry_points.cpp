// The public tier. A tabled entry point reads its slot of g_JumpTableActive
// once (an acquire load) and jumps to the function found there with every
// argument register and stack slot untouched, so the callee returns straight
// to the application. Written as two-instruction stubs: a compiler's tail
// call rewrites stack-passed arguments (GCC does for the long signatures such
// as clEnqueueRecordingSVMMERO) and instrumented builds add frames, while the
// forwarding path must stay a load and a jump in every build.
// clGetPlatformIDs, the ML pair and the direct vendor entry points do more
// and live with their subsystems.
#include "kx_internal.h"

#if defined(__x86_64__)
// A plain load is an acquire load on x86-64.
#define KX_FORWARD(slot, name)                     \
  ".globl " #name "\n"                             \
  ".type " #name ", @function\n"                   \
  ".p2align 4\n" #name ":\n"                       \
  "\tmovq g_JumpTableActive+8*" #slot "(%rip), %rax\n" \
  "\tjmp *%rax\n"                                  \
  ".size " #name ", .-" #name "\n"
#elif defined(__aarch64__)
#if defined(__ARM_FEATURE_BTI_DEFAULT)
#define KX_BTI "\thint 34\n"
#else
#define KX_BTI ""
#endif
// x16 is the intra-procedure-call scratch register: free at function entry.
#define KX_FORWARD(slot, name)                                         \
  ".globl " #name "\n"                                                 \
  ".type " #name ", %function\n"                                       \
  ".p2align 4\n" #name ":\n" KX_BTI                                    \
  "\tadrp x16, g_JumpTableActive+8*" #slot "\n"                        \
  "\tadd x16, x16, :lo12:g_JumpTableActive+8*" #slot "\n"              \
  "\tldar x16, [x16]\n"                                                \
  "\tbr x16\n"                                                         \
  ".size " #name ", .-" #name "\n"
#else
#error "the forwarding stubs exist for x86-64 and arm64"
#endif

#define KX_TABLED_PROTOCOL(slot, name) KX_FORWARD(slot, name)
#define KX_TABLED_UNLOCKED KX_TABLED_PROTOCOL
#define KX_TABLED_CONSTANT KX_TABLED_PROTOCOL
#define KX_TABLED_CUSTOM KX_TABLED_PROTOCOL
#define KX_TABLED_DISCOVERY(slot, name)

asm(".text\n"
#define KX_API(slot, name, result, params, not_ready, driver_tier, ...) KX_TABLED_##driver_tier(slot, name)
#include "kx_api.def"
);
