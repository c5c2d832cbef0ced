// Arguments as a reader wants to see them in the call log and error lines:
// enums and flag sets by their OpenCL names, handles and pointers as
// addresses, numbers in decimal, strings quoted and cut. How each parameter
// is shown follows from its type as the API list spells it
// (`cl_device_info`, `cl_mem_flags`, `const char*`, ...), so a new function
// needs nothing here; the constants' names come from the Khronos header's
// own sections (cmake/cl_constant_names.cmake).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kx_signatures.h"
#include "profiler_state.h"

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

enum class ArgShow : std::uint8_t {
  number,         // size_t, cl_uint, cl_ulong: decimal
  signed_number,  // cl_int
  address,        // a pointer the profiler never reads: hex, or NULL
  handle,         // an OpenCL object: hex, or NULL
  text,           // const char*: quoted and cut, read only where allowed
  boolean,        // cl_bool: CL_TRUE, CL_FALSE
  named,          // one constant of a group: cl_device_info
  flags,          // a set of a bitfield group's constants: cl_mem_flags
};

struct ArgFormat {
  ArgShow show = ArgShow::number;
  std::uint8_t group = 0;  // for named and flags: the constants' group
};

template <typename Signature>
struct Arity;
template <typename R, typename... A>
struct Arity<R(A...)> {
  static constexpr int value = int(sizeof...(A));
};
// The most parameters any function of the list has.
inline constexpr int kMaxArgs = std::max({0
#define KX_API(slot, name, ...) , Arity<kx_sig::name>::value
#include "kx_api.def"
});
using SlotFormats = std::array<ArgFormat, kMaxArgs>;
// By slot, the format of each parameter.
extern const SlotFormats kArgFormats[kSlots];
// The name of a slot's parameter as the API list spells it ("param_name").
const char* argument_name(int slot_number, int index);

// Appends one argument to [*p, end) (never past it, always NUL-terminated):
// `word` is its value, an integer or a pointer's address. A `text` argument
// is read (at most kTextShown bytes, cut at a character boundary, with
// invalid UTF-8 and control characters escaped) only when `readable`, that is
// when the call succeeded and the driver has therefore accepted it; else its
// address is shown.
inline constexpr std::size_t kTextShown = 64;
void append_argument_text(char** p, char* end, ArgFormat format, std::uint64_t word, bool readable);

// The name of `value` in the constants' group `group`, or null.
const char* constant_name(std::uint8_t group, std::int64_t value);
// The group of a type name (cl_device_info), or 0 for none.
std::uint8_t constant_group(std::string_view type);

// "[64, 1, 1]": a launch's work sizes, read only where the launch succeeded.
void append_sizes(char** p, char* end, const std::size_t* sizes, unsigned dims);

}  // namespace m3dtools
#pragma GCC visibility pop
