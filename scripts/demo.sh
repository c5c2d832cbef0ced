#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the reference
# vendor libraries, and runs a real OpenCL program (saxpy over four million
# elements) through the whole stack on the machine's CPU OpenCL device.
source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh" || exit 1
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/normal -G Ninja >/dev/null
cmake --build build/normal -j "$(nproc)" --target saxpy kxprof
echo "--- build/normal/examples/saxpy, through build/normal/openclwrapper/kx/libOpenCL.so.1"
build/normal/examples/saxpy "$@"
