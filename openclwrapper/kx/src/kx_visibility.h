// Exported names carry KX_EXPORT; everything else is hidden. Internal
// declarations say so too: the compiler then reaches those objects and
// functions directly instead of through the GOT.
#pragma once

#define KX_EXPORT __attribute__((visibility("default")))
#define KX_HIDDEN __attribute__((visibility("hidden")))
