// Linux stand-in for Android's system trace. Sections are written in the
// Android trace-marker text format ("B|pid|name", "E|pid") to
// $OPENCLWRAPPER_TRACE_MARKER (ignored by set-id programs), else to the
// kernel's ftrace marker; when none opens, sections are dropped.
#pragma once

#include <stdint.h>

#define ATRACE_TAG_GRAPHICS (1ULL << 1)

#ifdef __cplusplus
extern "C" {
#endif

// The property "debug.atrace.tags.enableflags" as a number, read once.
uint64_t atrace_get_enabled_tags(void);
void atrace_begin_body(const char* name);
void atrace_end_body(void);

#ifdef __cplusplus
}
#endif
