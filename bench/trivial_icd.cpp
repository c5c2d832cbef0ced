// A trivial OpenCL platform for the benchmarks: a cl_khr_icd vendor library
// whose calls do almost nothing, so that what a measurement shows is the
// loader's or the stack's own cost. One platform, one device; contexts,
// programs and kernels are small counted objects, each on its own cache line
// so that threads working on their own objects share nothing.
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl_icd.h>

#include <atomic>
#include <cstring>

namespace {

// Declared ahead because Object's initializer calls it, while the table it builds names functions
// that need the handle structs complete.
const cl_icd_dispatch* dispatch();

// The alignment also rounds the size up to a multiple of 64, so two neighbouring heap objects
// can't end up on one line and contend through their counts.
struct alignas(64) Object {
  // Must stay the first member, with no virtual functions added: an ICD loader reads the dispatch
  // pointer from the very start of a handle to find the vendor's functions.
  const cl_icd_dispatch* table = dispatch();
  // Starts at the creator's own reference, so a create followed by one release frees the object.
  std::atomic<long> references{1};
};

}  // namespace

// The handle types are the loader's opaque structs; here they are Objects.
struct _cl_platform_id : Object {};
struct _cl_device_id : Object {};
struct _cl_context : Object {};
struct _cl_program : Object {};
struct _cl_kernel : Object {};

namespace {

// These two have static storage and must never reach release(), which would delete them; the table
// installs retain and release for heap-made handles only.
_cl_platform_id the_platform;
_cl_device_id the_device;

// Serves both steps of an OpenCL info query: a null value asks only for the size. For the 13 bytes
// of "FULL_PROFILE" with its terminator, a 12-byte buffer gives CL_INVALID_VALUE and leaves
// size_ret unwritten.
cl_int copy_out(const void* data, size_t size, size_t value_size, void* value, size_t* size_ret) {
  if (value && value_size < size) return CL_INVALID_VALUE;
  if (value) std::memcpy(value, data, size);
  if (size_ret) *size_ret = size;
  return CL_SUCCESS;
}

cl_int CL_API_CALL get_platform_ids(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  // Asking for the count alone (0, null, &n) passes and yields 1; an array with zero entries, or
  // nowhere to write at all, is refused.
  if ((num_entries == 0 && platforms) || (!platforms && !num_platforms)) return CL_INVALID_VALUE;
  if (platforms) platforms[0] = &the_platform;
  if (num_platforms) *num_platforms = 1;
  return CL_SUCCESS;
}

cl_int CL_API_CALL get_platform_info(cl_platform_id platform, cl_platform_info name, size_t size, void* value,
                                     size_t* size_ret) {
  if (platform != &the_platform) return CL_INVALID_PLATFORM;
  const char* text = nullptr;
  switch (name) {
    case CL_PLATFORM_PROFILE: text = "FULL_PROFILE"; break;
    case CL_PLATFORM_VERSION: text = "OpenCL 1.2 trivial"; break;
    case CL_PLATFORM_NAME: text = "Trivial benchmark platform"; break;
    case CL_PLATFORM_VENDOR: text = "openclwrapper benchmarks"; break;
    case CL_PLATFORM_EXTENSIONS: text = "cl_khr_icd"; break;
    case CL_PLATFORM_ICD_SUFFIX_KHR: text = "TRIVIAL"; break;
    default: return CL_INVALID_VALUE;
  }
  return copy_out(text, std::strlen(text) + 1, size, value, size_ret);
}

// The device type is ignored, so a request for any type finds the same device. A null platform is
// accepted too.
cl_int CL_API_CALL get_device_ids(cl_platform_id platform, cl_device_type, cl_uint num_entries, cl_device_id* devices,
                                  cl_uint* num_devices) {
  if (platform && platform != &the_platform) return CL_INVALID_PLATFORM;
  if ((num_entries == 0 && devices) || (!devices && !num_devices)) return CL_INVALID_VALUE;
  if (devices) devices[0] = &the_device;
  if (num_devices) *num_devices = 1;
  return CL_SUCCESS;
}

cl_int CL_API_CALL get_device_info(cl_device_id, cl_device_info name, size_t size, void* value, size_t* size_ret) {
  if (name != CL_DEVICE_NAME) return CL_INVALID_VALUE;
  // An array rather than a pointer, so that sizeof counts the text and its terminator: 15 bytes.
  static constexpr char kName[] = "Trivial device";
  return copy_out(kName, sizeof kName, size, value, size_ret);
}

template <typename T>
T* made(cl_int* errcode_ret) {
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return new T;
}

cl_context CL_API_CALL create_context(const cl_context_properties*, cl_uint, const cl_device_id*,
                                      void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void*,
                                      cl_int* errcode_ret) {
  return made<_cl_context>(errcode_ret);
}

cl_program CL_API_CALL create_program_with_source(cl_context, cl_uint, const char**, const size_t*,
                                                  cl_int* errcode_ret) {
  return made<_cl_program>(errcode_ret);
}

cl_kernel CL_API_CALL create_kernel(cl_program, const char*, cl_int* errcode_ret) {
  return made<_cl_kernel>(errcode_ret);
}

// T is the handle, itself a pointer. Relaxed order is enough because the caller already holds a
// reference, so the object can't vanish meanwhile.
template <typename T>
cl_int CL_API_CALL retain(T object) {
  object->references.fetch_add(1, std::memory_order_relaxed);
  return CL_SUCCESS;
}

template <typename T>
cl_int CL_API_CALL release(T object) {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference.
  // Acquire-release order makes other threads' earlier use of the object happen before the delete.
  if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
  return CL_SUCCESS;
}

cl_int CL_API_CALL set_kernel_arg(cl_kernel, cl_uint, size_t, const void*) { return CL_SUCCESS; }

void* CL_API_CALL extension_function_address(const char* name);

const cl_icd_dispatch* dispatch() {
  // Built once, on first use, even when threads race to it; every object then points at this one
  // table.
  static const cl_icd_dispatch table = [] {
    // Value-initialized, so each entry not assigned below stays null.
    cl_icd_dispatch d{};
    d.clGetPlatformIDs = get_platform_ids;
    d.clGetPlatformInfo = get_platform_info;
    d.clGetDeviceIDs = get_device_ids;
    d.clGetDeviceInfo = get_device_info;
    d.clCreateContext = create_context;
    d.clRetainContext = retain<cl_context>;
    d.clReleaseContext = release<cl_context>;
    d.clCreateProgramWithSource = create_program_with_source;
    d.clReleaseProgram = release<cl_program>;
    d.clCreateKernel = create_kernel;
    d.clReleaseKernel = release<cl_kernel>;
    d.clSetKernelArg = set_kernel_arg;
    d.clGetExtensionFunctionAddress = extension_function_address;
    return d;
  }();
  return &table;
}

void* CL_API_CALL extension_function_address(const char* name) {
  // An ICD loader asks for this entry point by name to enumerate the platforms; other names get
  // null.
  if (std::strcmp(name, "clIcdGetPlatformIDsKHR") == 0) return reinterpret_cast<void*>(&get_platform_ids);
  return nullptr;
}

}  // namespace

extern "C" {
// Keeps these symbols visible to the loader's lookup even if the library is built with hidden
// visibility.
#define TRIVIAL_EXPORT __attribute__((visibility("default")))
TRIVIAL_EXPORT cl_int clIcdGetPlatformIDsKHR(cl_uint n, cl_platform_id* platforms, cl_uint* count) {
  return get_platform_ids(n, platforms, count);
}
TRIVIAL_EXPORT void* clGetExtensionFunctionAddress(const char* name) { return extension_function_address(name); }
TRIVIAL_EXPORT cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info name, size_t size, void* value,
                                        size_t* size_ret) {
  return get_platform_info(platform, name, size, value, size_ret);
}
}
