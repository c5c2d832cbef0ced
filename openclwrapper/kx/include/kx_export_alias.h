// KX_EXPORT_ALIAS(name, function): exports `name` as a second symbol of
// `function`, a function of the same object (hidden or internal), so that a
// caller of `name` lands in `function` itself with no stub in between. Used
// inside the body of an otherwise empty function that is kept with
// [[gnu::used]]: the directives emit no code there.
#pragma once

#if defined(__x86_64__)
#define KX_EXPORT_ALIAS(name, function) \
  asm(".globl " #name "\n\t.type " #name ", @function\n\t.set " #name ", %c0\n" ::"i"(function))
#elif defined(__aarch64__)
// "S": a symbolic address, which PIC code accepts where "i" is refused.
#define KX_EXPORT_ALIAS(name, function) \
  asm(".globl " #name "\n\t.type " #name ", %%function\n\t.set " #name ", %c0\n" ::"S"(function))
#else
#error "export aliases exist for x86-64 and arm64"
#endif
