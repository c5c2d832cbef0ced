// Exported names carry KX_EXPORT; everything else is hidden. Internal
// declarations say so too: the compiler then reaches those objects and
// functions directly instead of through the GOT.
#pragma once

#include "kx_name_prefixes.h"  // KX_EXPORT
#define KX_HIDDEN __attribute__((visibility("hidden")))
