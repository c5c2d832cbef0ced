# Cross build for 64-bit Arm with Debian's g++-aarch64-linux-gnu; tests run
# under qemu-aarch64 with the cross toolchain's sysroot, or on the arm64
# OpenCL platform that scripts/arm64-platform.sh prepared
# (-DKX_ARM64_PLATFORM=<its folder>), whose runner sets up qemu for it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(KX_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${KX_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(KX_ARM64_PLATFORM "" CACHE PATH "The folder of an arm64 OpenCL platform (scripts/arm64-platform.sh)")
if(KX_ARM64_PLATFORM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KX_ARM64_PLATFORM}/run)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${KX_SYSROOT})
endif()
