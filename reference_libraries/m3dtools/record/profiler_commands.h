// What an enqueued command's arguments say of its work (CommandDetail): a
// launch's global, local and offset sizes, and the bytes a transfer moves,
// read from what the program passed once the driver accepted the call (only
// then are its sizes known to be readable). Images count their region's
// pixels at the image's element size, migrations their objects' sizes: the
// only driver queries here, made outside any lock of the profiler's.
#pragma once

#include <cstdint>
#include <tuple>

#include "profiler_special_slots.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

namespace commands {

inline std::uint64_t region_volume(const size_t* region) {
  return region ? std::uint64_t(region[0]) * region[1] * region[2] : 0;
}

inline std::uint64_t image_element_size(cl_mem image) {
  size_t size = 0;
  if (M3D_DRIVER(clGetImageInfo)(image, CL_IMAGE_ELEMENT_SIZE, sizeof size, &size, nullptr) != CL_SUCCESS) return 0;
  return size;
}

inline std::uint64_t mem_objects_size(cl_uint count, const cl_mem* objects) {
  std::uint64_t bytes = 0;
  for (cl_uint i = 0; objects && i < count; ++i) {
    size_t size = 0;
    if (M3D_DRIVER(clGetMemObjectInfo)(objects[i], CL_MEM_SIZE, sizeof size, &size, nullptr) == CL_SUCCESS)
      bytes += size;
  }
  return bytes;
}

// The bytes a transfer function's call moves, by its arguments.
template <int Slot, typename Args>
std::uint64_t transfer_bytes(const Args& a) {
  using std::get;
  if constexpr (Slot == slot::clEnqueueReadBuffer || Slot == slot::clEnqueueWriteBuffer) return get<4>(a);
  else if constexpr (Slot == slot::clEnqueueCopyBuffer || Slot == slot::clEnqueueFillBuffer ||
                     Slot == slot::clEnqueueMapBuffer)
    return get<5>(a);
  else if constexpr (Slot == slot::clEnqueueReadBufferRect || Slot == slot::clEnqueueWriteBufferRect ||
                     Slot == slot::clEnqueueCopyBufferRect)
    return region_volume(get<5>(a));
  else if constexpr (Slot == slot::clEnqueueReadImage || Slot == slot::clEnqueueWriteImage)
    return region_volume(get<4>(a)) * image_element_size(get<1>(a));
  else if constexpr (Slot == slot::clEnqueueCopyImage || Slot == slot::clEnqueueCopyImageToBuffer)
    return region_volume(get < Slot == slot::clEnqueueCopyImage ? 5 : 4 > (a)) * image_element_size(get<1>(a));
  else if constexpr (Slot == slot::clEnqueueCopyBufferToImage)
    return region_volume(get<5>(a)) * image_element_size(get<2>(a));
  else if constexpr (Slot == slot::clEnqueueFillImage || Slot == slot::clEnqueueMapImage)
    return region_volume(get < Slot == slot::clEnqueueFillImage ? 4 : 5 > (a)) * image_element_size(get<1>(a));
  else if constexpr (Slot == slot::clEnqueueMigrateMemObjects) return mem_objects_size(get<1>(a), get<2>(a));
  else if constexpr (Slot == slot::clEnqueueSVMMemcpy || Slot == slot::clEnqueueSVMMap) return get<4>(a);
  else if constexpr (Slot == slot::clEnqueueSVMMemFill) return get<4>(a);
  else if constexpr (Slot == slot::clEnqueueSVMMigrateMem) {
    // Sizes of 0 (or none) stand for whole allocations, whose size the
    // profiler does not know: those count no bytes.
    std::uint64_t bytes = 0;
    for (cl_uint i = 0; get<3>(a) && i < get<1>(a); ++i) bytes += get<3>(a)[i];
    return bytes;
  } else {
    static_assert(Slot < 0, "a transfer row of kSpecialSlots without its bytes here");
    return 0;
  }
}

// A launch's shape: (queue, kernel, dims, offset, global, local, ...). Each
// list is read only where the program passed one: the driver accepts a null
// global size (an empty launch) and may not have read the others.
template <typename Args>
void launch_shape(const Args& a, CommandDetail& detail) {
  const cl_uint dims = std::get<2>(a);
  const size_t* lists[3] = {std::get<4>(a), std::get<5>(a), std::get<3>(a)};
  std::uint64_t* kept[3] = {detail.global, detail.local, detail.offset};
  const std::uint8_t flags[3] = {CommandDetail::kGlobal, CommandDetail::kLocal, CommandDetail::kOffset};
  const cl_uint n = dims < 3 ? dims : 3;
  detail.dims = std::uint8_t(n);
  for (int l = 0; l < 3; ++l) {
    const std::uint64_t past = l == 2 ? 0 : 1;
    for (cl_uint d = n; d < 3; ++d) kept[l][d] = past;
    if (!lists[l]) continue;
    detail.given |= flags[l];
    for (cl_uint d = 0; d < n; ++d) kept[l][d] = lists[l][d];
  }
}

}  // namespace commands

// What an accepted call of `Slot` says of its command's work.
template <int Slot, typename Args>
inline void describe_command(const Args& args, CommandDetail& detail) {
  if constexpr (role_of(Slot) == SlotRole::launches) {
    if (g_settings.dispatch_shapes) commands::launch_shape(args, detail);
  } else if constexpr (role_of(Slot) == SlotRole::transfers) {
    detail.bytes = commands::transfer_bytes<Slot>(args);
  }
}

}  // namespace m3dtools
#pragma GCC visibility pop
