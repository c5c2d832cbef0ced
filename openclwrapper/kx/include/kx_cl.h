// The OpenCL API as this library exports it: the Khronos headers (OpenCL 3.0
// with every deprecated entry point still declared), the vendor types, and a
// declaration of every public entry point from the one API list. A signature
// in the list that disagrees with a Khronos header is a compile error here.
#pragma once

#include "kx_opencl_headers.h"

#include <CL/cl_egl.h>
#include <CL/cl_ext.h>
#include <CL/cl_gl.h>

#include "kx_api_macros.h"
#include "kx_vendor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_API(slot, name, result, params, ...) result name(KX_PARAMS(params));
#define KX_ML(slot, name, result, params, ...) result name(KX_PARAMS(params));
#define KX_DIRECT(name, result, params, ...) result name(KX_PARAMS(params));
#include "kx_api.def"

#ifdef __cplusplus
}
#endif
