// Expansion helpers for the parenthesised parameter lists of kx_api.def.
// KX_PARAMS((T0, T1)) -> T0 a0, T1 a1    (a parameter list with names)
// KX_ARGS((T0, T1))   -> a0, a1          (the same names as arguments)
// KX_TYPES((T0, T1))  -> T0, T1          (a parameter list without names)
// Types are wrapped in std::type_identity_t so that function-pointer types can
// stand before a parameter name (GNU __typeof__ does the same in C).
#pragma once

#ifdef __cplusplus
#include <type_traits>
#endif

// Two steps, because ## pastes its operands unexpanded. The outer macro expands them first, so
// KX_CAT(KX_PARAMS_, KX_NARGS(int, float)) gives KX_PARAMS_2 and not a name with KX_NARGS inside
// it.
#define KX_CAT(a, b) KX_CAT_I(a, b)
#define KX_CAT_I(a, b) a##b
#ifdef __cplusplus
// The leading :: finds std from inside any namespace. The alias is the very type it wraps, so
// signatures built with it match those written plainly. It needs C++20.
#define KX_T(type) ::std::type_identity_t<type>
#else
#define KX_T(type) __typeof__(type)
#endif
// Counts arguments by letting them push the numbers to the right. For (int, float) the two types
// fill _1 and _2, the numbers 17 down to 3 fill _3 to _17, and n is 2. For an empty list
// __VA_OPT__ drops the comma, 17 down to 1 fill the places and n is 0.
#define KX_NARGS(...) KX_NARGS_I(__VA_ARGS__ __VA_OPT__(,) 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
// The limit is 17 arguments: with 18, n would be the last argument itself and not a count. A
// higher limit needs another number above, another place here, and another row in each of the
// three families below.
#define KX_NARGS_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, n, ...) n

// The shim property of a KX_API row, from what follows its version:
// KX_SHIM_KIND() -> SHIM, KX_SHIM_KIND(NO_SHIM) -> NO_SHIM.
#define KX_SHIM_KIND(...) KX_SHIM_KIND_I(__VA_ARGS__ __VA_OPT__(,) SHIM)
// The default stands last in the call, so it comes first, and is picked, only when nothing was
// given before it.
#define KX_SHIM_KIND_I(kind, ...) kind

// `list` arrives with its parentheses as one argument, and writing it after KX_PARAMS_I turns them
// into that macro's call. A list without parentheses would not be expanded. Commas inside a
// function pointer's own parentheses do not split it, but those of a template argument list do.
#define KX_PARAMS(list) KX_PARAMS_I list
// The count picks the row, which is then called with the same types: (int, float) goes to
// KX_PARAMS_2(int, float).
#define KX_PARAMS_I(...) KX_CAT(KX_PARAMS_, KX_NARGS(__VA_ARGS__))(__VA_ARGS__)
#define KX_ARGS(list) KX_ARGS_I list
// Only the count matters here, as the names do not depend on the types. The KX_ARGS_ rows are
// macros without parameters, so no second pair of parentheses follows; one would be left standing
// in the output.
#define KX_ARGS_I(...) KX_CAT(KX_ARGS_, KX_NARGS(__VA_ARGS__))
#define KX_TYPES(list) KX_TYPES_I list
#define KX_TYPES_I(...) KX_CAT(KX_TYPES_, KX_NARGS(__VA_ARGS__))(__VA_ARGS__)

// Chosen for the list (), and expands to nothing. A list without parameters has to be written ()
// and not (void): void counts as one type and would become a parameter a0 of type void.
#define KX_PARAMS_0()
#define KX_ARGS_0
// Takes empty parentheses because KX_TYPES_I adds a call to whichever row it picks, unlike
// KX_ARGS_I.
#define KX_TYPES_0()
// The number in a row's name is how many types it takes, while the names count from 0: row n ends
// at a(n-1). Row and count must agree, as the preprocessor refuses a call with the wrong number of
// arguments.
#define KX_PARAMS_1(t0) KX_T(t0) a0
// In C++, KX_PARAMS((int, float)) ends here as ::std::type_identity_t<int> a0,
// ::std::type_identity_t<float> a1.
#define KX_PARAMS_2(t0, t1) KX_T(t0) a0, KX_T(t1) a1
#define KX_PARAMS_3(t0, t1, t2) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2
#define KX_PARAMS_4(t0, t1, t2, t3) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3
#define KX_PARAMS_5(t0, t1, t2, t3, t4) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4
#define KX_PARAMS_6(t0, t1, t2, t3, t4, t5) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5
#define KX_PARAMS_7(t0, t1, t2, t3, t4, t5, t6) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6
#define KX_PARAMS_8(t0, t1, t2, t3, t4, t5, t6, t7) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7
#define KX_PARAMS_9(t0, t1, t2, t3, t4, t5, t6, t7, t8) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8
#define KX_PARAMS_10(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8, KX_T(t9) a9
#define KX_PARAMS_11(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8, KX_T(t9) a9, KX_T(t10) a10
#define KX_PARAMS_12(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8, KX_T(t9) a9, KX_T(t10) a10, KX_T(t11) a11
#define KX_PARAMS_13(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8, KX_T(t9) a9, KX_T(t10) a10, KX_T(t11) a11, KX_T(t12) a12
#define KX_PARAMS_14(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8, KX_T(t9) a9, KX_T(t10) a10, KX_T(t11) a11, KX_T(t12) a12, KX_T(t13) a13
#define KX_PARAMS_15(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8, KX_T(t9) a9, KX_T(t10) a10, KX_T(t11) a11, KX_T(t12) a12, KX_T(t13) a13, KX_T(t14) a14
#define KX_PARAMS_16(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8, KX_T(t9) a9, KX_T(t10) a10, KX_T(t11) a11, KX_T(t12) a12, KX_T(t13) a13, KX_T(t14) a14, KX_T(t15) a15
// The longest row, matching the largest count KX_NARGS can give.
#define KX_PARAMS_17(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16) KX_T(t0) a0, KX_T(t1) a1, KX_T(t2) a2, KX_T(t3) a3, KX_T(t4) a4, KX_T(t5) a5, KX_T(t6) a6, KX_T(t7) a7, KX_T(t8) a8, KX_T(t9) a9, KX_T(t10) a10, KX_T(t11) a11, KX_T(t12) a12, KX_T(t13) a13, KX_T(t14) a14, KX_T(t15) a15, KX_T(t16) a16
// These names must stay the same as in the KX_PARAMS_ rows, since they refer to the parameters
// declared there. With one list for both, a function declared with KX_PARAMS((int, float)) can
// forward its call as g(KX_ARGS((int, float))), which is g(a0, a1).
#define KX_ARGS_1 a0
#define KX_ARGS_2 a0, a1
#define KX_ARGS_3 a0, a1, a2
#define KX_ARGS_4 a0, a1, a2, a3
#define KX_ARGS_5 a0, a1, a2, a3, a4
#define KX_ARGS_6 a0, a1, a2, a3, a4, a5
#define KX_ARGS_7 a0, a1, a2, a3, a4, a5, a6
#define KX_ARGS_8 a0, a1, a2, a3, a4, a5, a6, a7
#define KX_ARGS_9 a0, a1, a2, a3, a4, a5, a6, a7, a8
#define KX_ARGS_10 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9
#define KX_ARGS_11 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10
#define KX_ARGS_12 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11
#define KX_ARGS_13 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12
#define KX_ARGS_14 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13
#define KX_ARGS_15 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14
#define KX_ARGS_16 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15
#define KX_ARGS_17 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16
// The same types as in the KX_PARAMS_ rows without the names, for places where a name is not
// wanted: int (*)(KX_TYPES((int, float))) is the pointer type of a function declared with
// KX_PARAMS of that list.
#define KX_TYPES_1(t0) KX_T(t0)
#define KX_TYPES_2(t0, t1) KX_T(t0), KX_T(t1)
#define KX_TYPES_3(t0, t1, t2) KX_T(t0), KX_T(t1), KX_T(t2)
#define KX_TYPES_4(t0, t1, t2, t3) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3)
#define KX_TYPES_5(t0, t1, t2, t3, t4) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4)
#define KX_TYPES_6(t0, t1, t2, t3, t4, t5) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5)
#define KX_TYPES_7(t0, t1, t2, t3, t4, t5, t6) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6)
#define KX_TYPES_8(t0, t1, t2, t3, t4, t5, t6, t7) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7)
#define KX_TYPES_9(t0, t1, t2, t3, t4, t5, t6, t7, t8) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8)
#define KX_TYPES_10(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8), KX_T(t9)
#define KX_TYPES_11(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8), KX_T(t9), KX_T(t10)
#define KX_TYPES_12(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8), KX_T(t9), KX_T(t10), KX_T(t11)
#define KX_TYPES_13(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8), KX_T(t9), KX_T(t10), KX_T(t11), KX_T(t12)
#define KX_TYPES_14(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8), KX_T(t9), KX_T(t10), KX_T(t11), KX_T(t12), KX_T(t13)
#define KX_TYPES_15(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8), KX_T(t9), KX_T(t10), KX_T(t11), KX_T(t12), KX_T(t13), KX_T(t14)
#define KX_TYPES_16(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8), KX_T(t9), KX_T(t10), KX_T(t11), KX_T(t12), KX_T(t13), KX_T(t14), KX_T(t15)
#define KX_TYPES_17(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16) KX_T(t0), KX_T(t1), KX_T(t2), KX_T(t3), KX_T(t4), KX_T(t5), KX_T(t6), KX_T(t7), KX_T(t8), KX_T(t9), KX_T(t10), KX_T(t11), KX_T(t12), KX_T(t13), KX_T(t14), KX_T(t15), KX_T(t16)
