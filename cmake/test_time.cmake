# How much longer the tests take in this configuration than in the normal
# build, stated once. Two figures:
#
# KX_TEST_SLOWDOWN: about how many times longer a call takes. A test's long
# run of calls divides its count by it (and scales what it allows to grow
# over them with the count).
#
# KX_TEST_TIME_FACTOR: how many times longer a whole scenario may take (a
# program with its kernel builds, a child process, a script), this
# configuration's factor times KX_TEST_TIME_SCALE from the environment when
# configuring (default 1: set it for a slow or loaded machine; the test
# command configures on every run). Every deadline is its base figure, as
# the normal build on an idle machine needs it with room to spare, times
# this factor: ctest's TIMEOUT of every test (kx_scale_test_deadlines), and
# inside the tests the alarms and the waits for a child or a thread
# (kx_test::deadline_seconds in tests/support/kx_deadline.h, test_deadline in
# scripts/script_support.sh), which read it from KX_TEST_TIME_FACTOR in their
# environment. A deadline reached reports a hang; none asserts a time.
if(KX_SANITIZE MATCHES "thread")
  set(KX_TEST_SLOWDOWN 50)
elseif(KX_SANITIZE OR CMAKE_CROSSCOMPILING)
  set(KX_TEST_SLOWDOWN 10)
else()
  set(KX_TEST_SLOWDOWN 1)
endif()
set(KX_TEST_CONFIGURATION_TIME_FACTOR 1)
if(KX_SANITIZE MATCHES "thread")
  set(KX_TEST_CONFIGURATION_TIME_FACTOR 4)
elseif(KX_SANITIZE)
  set(KX_TEST_CONFIGURATION_TIME_FACTOR 2)
endif()
if(CMAKE_CROSSCOMPILING)  # every program under qemu-aarch64, PoCL building its kernels there too
  math(EXPR KX_TEST_CONFIGURATION_TIME_FACTOR "${KX_TEST_CONFIGURATION_TIME_FACTOR} * 4")
endif()

set(kx_time_scale 1)
if(DEFINED ENV{KX_TEST_TIME_SCALE} AND NOT "$ENV{KX_TEST_TIME_SCALE}" STREQUAL "")
  set(kx_time_scale "$ENV{KX_TEST_TIME_SCALE}")
endif()
if(NOT kx_time_scale MATCHES "^([0-9]+)(\\.([0-9]+))?$")
  message(FATAL_ERROR "KX_TEST_TIME_SCALE is '${kx_time_scale}': a positive number (2, 1.5) is wanted")
endif()
# In thousandths, since CMake's arithmetic is in integers.
set(kx_fraction "${CMAKE_MATCH_3}000")
string(SUBSTRING "${kx_fraction}" 0 3 kx_fraction)
math(EXPR kx_time_factor_milli "(${CMAKE_MATCH_1} * 1000 + 1${kx_fraction} - 1000) * ${KX_TEST_CONFIGURATION_TIME_FACTOR}")
if(kx_time_factor_milli LESS 1)
  message(FATAL_ERROR "KX_TEST_TIME_SCALE is '${kx_time_scale}': a positive number (2, 1.5) is wanted")
endif()
math(EXPR kx_whole "${kx_time_factor_milli} / 1000")
math(EXPR kx_thousandths "${kx_time_factor_milli} % 1000 + 1000")
string(SUBSTRING "${kx_thousandths}" 1 3 kx_thousandths)
set(KX_TEST_TIME_FACTOR "${kx_whole}.${kx_thousandths}")
message(STATUS "Test deadlines: x${KX_TEST_TIME_FACTOR} (the configuration's x${KX_TEST_CONFIGURATION_TIME_FACTOR},"
               " KX_TEST_TIME_SCALE ${kx_time_scale})")

# kx_deadline(<variable> <seconds>): the base `seconds` times the factor,
# rounded up, into <variable>.
function(kx_deadline variable seconds)
  math(EXPR scaled "(${seconds} * ${kx_time_factor_milli} + 999) / 1000")
  set(${variable} ${scaled} PARENT_SCOPE)
endfunction()

# kx_scale_test_deadlines(): called once at the end of a folder's tests:
# every test of the folder gets its TIMEOUT (the base it states, or 300 s)
# times the factor, and the factor in its environment.
function(kx_scale_test_deadlines)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} TIMEOUT base)
    if(NOT base)
      set(base 300)
    endif()
    kx_deadline(timeout ${base})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT KX_TEST_TIME_FACTOR=${KX_TEST_TIME_FACTOR})
  endforeach()
endfunction()
