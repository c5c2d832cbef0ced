// Entry points whose subsystems are not built yet answer not-ready.
#include "kx_internal.h"

extern "C" {
KX_EXPORT cl_int clQueryMLInterfaceVersionsMERO(cl_int*, cl_int*, cl_uint, cl_uint*) { return CL_OUT_OF_HOST_MEMORY; }
KX_EXPORT cl_int clGetMLInterfaceMERO(void*, cl_int, cl_int) { return CL_OUT_OF_HOST_MEMORY; }
}
