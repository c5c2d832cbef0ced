// Function types, by API name, of every entry point of the one API list, and
// the driver's own signatures that no API function has.
#pragma once

#include <cstdint>

#include "kx_cl.h"

namespace kx_sig {

#define KX_API(slot, name, result, params, ...) using name = result(KX_TYPES(params));
#define KX_ML(slot, name, result, params, ...) using name = result(KX_TYPES(params));
#define KX_DIRECT(name, result, params, ...) using name = result(KX_TYPES(params));
#include "kx_api.def"

// The driver's global lock: calling module path, calling function, line.
using DriverLock = void(const char* file, const char* function, unsigned int line);
using DriverUnlock = void();

// The driver's clCreateProgramWithSource takes two further values before
// errcode_ret: a 32-bit integer and a pointer-width value.
using clCreateProgramWithSourceWide = cl_program(cl_context, cl_uint, const char**, const size_t*, cl_uint,
                                                 std::uintptr_t, cl_int*);

}  // namespace kx_sig
