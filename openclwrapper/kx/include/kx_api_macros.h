// Expansion helpers for the parenthesised parameter lists of kx_api.def,
// whose every parameter is spelt "(type) name", as in
// ((cl_mem) memobj, (void (CL_CALLBACK*)(cl_mem, void*)) pfn_notify):
// KX_PARAMS(list) -> cl_mem memobj, void (*pfn_notify)(cl_mem, void*)  (with names)
// KX_ARGS(list)   -> memobj, pfn_notify                  (the same names as arguments)
// KX_TYPES(list)  -> cl_mem, void (*)(cl_mem, void*)      (a parameter list without names)
// The parentheses keep a type's own commas (a function pointer's) inside it.
// Types are wrapped in std::type_identity_t so that function-pointer types can
// stand before a parameter name (GNU __typeof__ does the same in C).
#pragma once

#ifdef __cplusplus
#include <type_traits>
#endif

#define KX_CAT(a, b) KX_CAT_I(a, b)
#define KX_CAT_I(a, b) a##b
#ifdef __cplusplus
#define KX_T(type) ::std::type_identity_t<type>
#else
#define KX_T(type) __typeof__(type)
#endif
#define KX_NARGS(...) \
  KX_NARGS_I(__VA_ARGS__ __VA_OPT__(, ) 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KX_NARGS_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, n, ...) n

// One parameter "(type) name": its type, and its name.
#define KX_PARAM_TYPE(param) KX_PARAM_TYPE_I(KX_PARAM_SPLIT param)
#define KX_PARAM_SPLIT(...) (__VA_ARGS__),
#define KX_PARAM_TYPE_I(...) KX_PARAM_TYPE_II(__VA_ARGS__)
#define KX_PARAM_TYPE_II(type, name) KX_PARAM_UNWRAP type
#define KX_PARAM_UNWRAP(...) __VA_ARGS__
#define KX_PARAM_NAME(param) KX_PARAM_DROP param
#define KX_PARAM_DROP(...)
#define KX_PARAM_DECLARATION(param) KX_T(KX_PARAM_TYPE(param)) KX_PARAM_NAME(param)
#define KX_PARAM_T(param) KX_T(KX_PARAM_TYPE(param))

// What may follow a KX_API row's version, in any order:
//   NO_SHIM       a function whose shim the profiler never looks up
//   EXTENSION(n)  a name clGetExtensionFunctionAddress answers, n-th in its search
// KX_SHIM_KIND(options...)       -> SHIM, or NO_SHIM for a row marked so
// KX_EXTENSION_PLACE(options...) -> n of EXTENSION(n), or 0 for none
// Each option is pasted onto a prefix, so one misspelt names no macro and
// fails to compile.
#define KX_SHIM_KIND(...) KX_CAT(KX_SHIM_KIND_, KX_OPTIONS(KX_NO_SHIM_, KX_EITHER, __VA_ARGS__))
#define KX_SHIM_KIND_0 SHIM
#define KX_SHIM_KIND_1 NO_SHIM
#define KX_NO_SHIM_NO_SHIM 1
#define KX_NO_SHIM_EXTENSION(place) 0
#define KX_EITHER(a, b) KX_CAT(KX_EITHER_, KX_CAT(a, b))
#define KX_EITHER_00 0
#define KX_EITHER_01 1
#define KX_EITHER_10 1
#define KX_EITHER_11 1
#define KX_EXTENSION_PLACE(...) (KX_OPTIONS(KX_PLACE_, KX_SUM, __VA_ARGS__))
#define KX_PLACE_NO_SHIM 0
#define KX_PLACE_EXTENSION(place) place
#define KX_SUM(a, b) a + b
// KX_OPTIONS(prefix, combine, options...): each option's value, prefix##option,
// two of them joined by combine; 0 for none.
#define KX_OPTIONS(prefix, combine, ...) KX_CAT(KX_OPTIONS_, KX_NARGS(__VA_ARGS__))(prefix, combine, __VA_ARGS__)
#define KX_OPTIONS_0(...) 0
#define KX_OPTIONS_1(prefix, combine, a) prefix##a
#define KX_OPTIONS_2(prefix, combine, a, b) combine(prefix##a, prefix##b)

#define KX_PARAMS(list) KX_PARAMS_I list
#define KX_PARAMS_I(...) KX_CAT(KX_EACH_, KX_NARGS(__VA_ARGS__))(KX_PARAM_DECLARATION, __VA_ARGS__)
#define KX_ARGS(list) KX_ARGS_I list
#define KX_ARGS_I(...) KX_CAT(KX_EACH_, KX_NARGS(__VA_ARGS__))(KX_PARAM_NAME, __VA_ARGS__)
#define KX_TYPES(list) KX_TYPES_I list
#define KX_TYPES_I(...) KX_CAT(KX_EACH_, KX_NARGS(__VA_ARGS__))(KX_PARAM_T, __VA_ARGS__)

// KX_EACH_n(m, p0, ..., pn-1) -> m(p0), ..., m(pn-1)
#define KX_EACH_0(...)
#define KX_EACH_1(m, p0) m(p0)
#define KX_EACH_2(m, p0, p1) m(p0), m(p1)
#define KX_EACH_3(m, p0, p1, p2) m(p0), m(p1), m(p2)
#define KX_EACH_4(m, p0, p1, p2, p3) m(p0), m(p1), m(p2), m(p3)
#define KX_EACH_5(m, p0, p1, p2, p3, p4) m(p0), m(p1), m(p2), m(p3), m(p4)
#define KX_EACH_6(m, p0, p1, p2, p3, p4, p5) m(p0), m(p1), m(p2), m(p3), m(p4), m(p5)
#define KX_EACH_7(m, p0, p1, p2, p3, p4, p5, p6) m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6)
#define KX_EACH_8(m, p0, p1, p2, p3, p4, p5, p6, p7) m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7)
#define KX_EACH_9(m, p0, p1, p2, p3, p4, p5, p6, p7, p8) m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8)
#define KX_EACH_10(m, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9) \
  m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8), m(p9)
#define KX_EACH_11(m, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10) \
  m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8), m(p9), m(p10)
#define KX_EACH_12(m, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11) \
  m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8), m(p9), m(p10), m(p11)
#define KX_EACH_13(m, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) \
  m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8), m(p9), m(p10), m(p11), m(p12)
#define KX_EACH_14(m, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13) \
  m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8), m(p9), m(p10), m(p11), m(p12), m(p13)
#define KX_EACH_15(m, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14) \
  m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8), m(p9), m(p10), m(p11), m(p12), m(p13), m(p14)
#define KX_EACH_16(m, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15) \
  m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8), m(p9), m(p10), m(p11), m(p12), m(p13), m(p14), m(p15)
#define KX_EACH_17(m, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15, p16) \
  m(p0), m(p1), m(p2), m(p3), m(p4), m(p5), m(p6), m(p7), m(p8), m(p9), m(p10), m(p11), m(p12), m(p13), m(p14), \
      m(p15), m(p16)
