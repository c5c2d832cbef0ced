/*
 * Answers extension names by a linear search of a fixed table that pairs each name with its public
 * entry point.
 */
#include "kx_extension_lookup.h"

#include <iterator>

#include "kx_internal.h"

namespace {

struct ExtensionEntry {
  const char* name;
  // For clCreateFromGLTexture this is 22: the 22nd byte compared is its terminator against the '2'
  // of clCreateFromGLTexture2D, so the shorter name, though searched first, does not claim the
  // longer one.
  std::size_t length_with_nul;
  void* entry_point;
};

// One token yields both the string and the address, so a row cannot pair a name with another
// function.
#define KX_EXTENSION(name) {#name, sizeof #name, reinterpret_cast<void*>(&::name)}

// Searched in this order.
const ExtensionEntry g_ExtFuncTable[] = {
    KX_EXTENSION(clCreateFromGLBuffer),
    KX_EXTENSION(clCreateFromGLRenderbuffer),
    KX_EXTENSION(clCreateFromGLTexture),
    KX_EXTENSION(clCreateFromGLTexture2D),
    KX_EXTENSION(clCreateFromGLTexture3D),
    KX_EXTENSION(clEnqueueAcquireGLObjects),
    KX_EXTENSION(clEnqueueReleaseGLObjects),
    KX_EXTENSION(clGetGLContextInfoKHR),
    KX_EXTENSION(clGetGLObjectInfo),
    KX_EXTENSION(clGetGLTextureInfo),
    KX_EXTENSION(clCreateEventFromEGLSyncKHR),
    KX_EXTENSION(clCreateFromEGLImageIMG),
    KX_EXTENSION(clCreateFromEGLImageKHR),
    KX_EXTENSION(clEnqueueAcquireEGLObjectsKHR),
    KX_EXTENSION(clEnqueueReleaseEGLObjectsKHR),
    KX_EXTENSION(clGetKernelSubGroupInfoKHR),
};
static_assert(std::size(g_ExtFuncTable) == 16);

}  // namespace

void* openclwrapper::find_extension_function(const char* name) {
  if (!name) return nullptr;  // no name is not an extension name
  // The comparison calls through the slot that clGetPlatformIDs binds, so a lookup by name relies
  // on that binding.
  for (const ExtensionEntry& entry : g_ExtFuncTable)
    if (g_JumpTableDVK.os_strncmp(name, entry.name, entry.length_with_nul) == 0) return entry.entry_point;
  return nullptr;
}
