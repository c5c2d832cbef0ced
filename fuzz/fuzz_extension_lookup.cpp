// clGetExtensionFunctionAddress's look-up: exactly the sixteen extension
// names answer, each with its own public entry point; every other string
// (a prefix, a longer name, another case) answers null.
#include <cstring>
#include <map>

#include "fuzz_input.h"
#include "kx_extension_lookup.h"
#include "kx_internal.h"

namespace {

#define KX_NAMED(name) \
  { #name, reinterpret_cast < void*>(&::name) }
const std::map<std::string, void*> kExtensions = {
    KX_NAMED(clCreateFromGLBuffer),
    KX_NAMED(clCreateFromGLRenderbuffer),
    KX_NAMED(clCreateFromGLTexture),
    KX_NAMED(clCreateFromGLTexture2D),
    KX_NAMED(clCreateFromGLTexture3D),
    KX_NAMED(clEnqueueAcquireGLObjects),
    KX_NAMED(clEnqueueReleaseGLObjects),
    KX_NAMED(clGetGLContextInfoKHR),
    KX_NAMED(clGetGLObjectInfo),
    KX_NAMED(clGetGLTextureInfo),
    KX_NAMED(clCreateEventFromEGLSyncKHR),
    KX_NAMED(clCreateFromEGLImageIMG),
    KX_NAMED(clCreateFromEGLImageKHR),
    KX_NAMED(clEnqueueAcquireEGLObjectsKHR),
    KX_NAMED(clEnqueueReleaseEGLObjectsKHR),
    KX_NAMED(clGetKernelSubGroupInfoKHR),
};

int compare(const char* a, const char* b, std::size_t n) { return std::strncmp(a, b, n); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_JumpTableDVK.os_strncmp = compare;  // as the services library binds it
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name = kx_fuzz::c_string(data, size);
  void* got = openclwrapper::find_extension_function(name.c_str());
  auto it = kExtensions.find(name);
  void* want = it == kExtensions.end() ? nullptr : it->second;
  KX_FUZZ_CHECK(got == want, "\"%s\" answered %p, expected %p", name.c_str(), got, want);
  return 0;
}
