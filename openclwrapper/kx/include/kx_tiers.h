// The exported tier functions besides the public entry points: the driver tier
// (mCLDrvAPI_), the default tier (mCLDefaultAPI_) and the profiler control.
#pragma once

#include "kx_signatures.h"

extern "C" {
#define KX_API(slot, name, ...) kx_sig::name mCLDrvAPI_##name, mCLDefaultAPI_##name;
#define KX_ML(slot, name, ...) kx_sig::name mCLDrvAPI_##name, mCLDefaultAPI_##name;
#define KX_DIRECT(name, ...) kx_sig::name mCLDefaultAPI_##name;
#include "kx_api.def"

void mclToolsDriverInit(void);
bool isCLProfilingEnabled(void);
void mclToolsJumpTableSelectTarget(int target);
}
