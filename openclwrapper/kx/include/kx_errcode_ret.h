// Where a call reports its error besides its result: a function that returns
// a handle takes `cl_int* errcode_ret` last, by the OpenCL convention.
#pragma once

#include <tuple>
#include <type_traits>

#include "kx_opencl_headers.h"

// The errcode_ret of a call of result R with arguments `a`: the last
// argument when R is a handle and that argument a cl_int*, else null.
template <typename R, typename... A>
cl_int* kx_errcode_ret(A... a) {
  if constexpr (std::is_pointer_v<R> && sizeof...(A) > 0) {
    using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
    if constexpr (std::is_same_v<Last, cl_int*>) return std::get<sizeof...(A) - 1>(std::tie(a...));
  }
  return nullptr;
}
