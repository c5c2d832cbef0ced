#!/usr/bin/env bash
# Installs what is missing and builds the library and its tests in build/normal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/normal -G Ninja
cmake --build build/normal -j "$(nproc)"
echo "built: build/normal/openclwrapper/kx/libOpenCL.so.1"
