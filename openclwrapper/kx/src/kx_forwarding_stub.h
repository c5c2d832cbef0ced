// KX_FORWARDING_STUB(table, slot, name): assembly text of an exported function
// `name` that reads slot `slot` of the pointer table `table` (a hidden
// symbol) with an acquire load and jumps to it, leaving every argument
// register and stack slot untouched so that the callee returns straight to
// the caller. A compiler's tail call cannot promise that: GCC rewrites
// stack-passed arguments (the long signatures such as
// clEnqueueRecordingSVMMERO) and instrumented builds add frames.
#pragma once

#if defined(__x86_64__)
// A plain load is an acquire load on x86-64.
#define KX_FORWARDING_STUB(table, slot, name) \
  ".globl " #name \
  "\n" \
  ".type " #name \
  ", @function\n" \
  ".p2align 4\n" #name \
  ":\n" \
  "\tmovq " #table "+8*" #slot \
  "(%rip), %rax\n" \
  "\tjmp *%rax\n" \
  ".size " #name ", .-" #name "\n"
#elif defined(__aarch64__)
#if defined(__ARM_FEATURE_BTI_DEFAULT)
#define KX_FORWARDING_BTI "\thint 34\n"
#else
#define KX_FORWARDING_BTI ""
#endif
// x16 is the intra-procedure-call scratch register: free at function entry.
#define KX_FORWARDING_STUB(table, slot, name) \
  ".globl " #name \
  "\n" \
  ".type " #name \
  ", %function\n" \
  ".p2align 4\n" #name ":\n" KX_FORWARDING_BTI "\tadrp x16, " #table "+8*" #slot \
  "\n" \
  "\tadd x16, x16, :lo12:" #table "+8*" #slot \
  "\n" \
  "\tldar x16, [x16]\n" \
  "\tbr x16\n" \
  ".size " #name ", .-" #name "\n"
#else
#error "forwarding stubs exist for x86-64 and arm64"
#endif
