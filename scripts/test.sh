#!/usr/bin/env bash
# Builds and runs the whole test suite in every configuration: the normal
# build, AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer, the
# arm64 cross build under qemu-aarch64, and the fuzz targets (clang, a few
# seconds each from their seed corpus). Exits non-zero on any failure.
source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh" || exit 1
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
mkdir -p build
configs=(normal asan tsan arm64 fuzz)
declare -A flags=(
  [normal]="-DCMAKE_BUILD_TYPE=Release"
  [asan]="-DKX_SANITIZE=address,undefined"
  [tsan]="-DKX_SANITIZE=thread"
  [arm64]="-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/aarch64-linux-gnu.toolchain.cmake"
  [fuzz]="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKX_SANITIZE=address,undefined -DKX_FUZZ=ON -DKX_BUILD_TESTS=OFF"
)
# The arm64 configuration runs real kernels on Debian's arm64 PoCL under qemu
# when it can be fetched; without it those cases skip and say so.
if bash scripts/arm64-platform.sh build/arm64-platform >build/arm64-platform.log 2>&1; then
  flags[arm64]+=" -DKX_ARM64_PLATFORM=$PWD/build/arm64-platform"
else
  echo "no arm64 OpenCL platform (see build/arm64-platform.log): the arm64 real-stack cases skip"
fi
total_passed=0 total_failed=0 broken=()

# The shell scripts of the tree, read by a shell parser: no pipeline's reader
# can stop before its input's end (see scripts/script_support.sh).
echo "=== shell scripts"
if python3 tests/scripts/check_shell_scripts.py; then
  total_passed=$((total_passed + 1))
else
  total_failed=$((total_failed + 1)) broken+=("shell scripts")
fi

for config in "${configs[@]}"; do
  dir=build/$config
  echo "=== $config"
  mkdir -p build
  # shellcheck disable=SC2086
  if ! cmake -S . -B "$dir" -G Ninja ${flags[$config]} >"$dir.configure.log" 2>&1; then
    tail -30 "$dir.configure.log"; broken+=("$config (configure)"); continue
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    errors=$(grep -E -A5 'error|FAILED' "$dir.build.log" || true)
    head -60 <<<"$errors"; broken+=("$config (build)"); continue
  fi
  # ThreadSanitizer needs the address layout it expects; run without ASLR.
  launcher=()
  [ "$config" = tsan ] && launcher=(setarch "$(uname -m)" -R)
  log=$dir/ctest.log
  "${launcher[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure 2>&1 | tee "$log" || true  # its summary line tells
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$summary" ]; then broken+=("$config (no test result)"); continue; fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  ran=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  total_passed=$((total_passed + ran - failed)) total_failed=$((total_failed + failed))
  [ "$failed" -eq 0 ] || broken+=("$config")
done

echo
[ ${#broken[@]} -eq 0 ] || echo "failing configurations: ${broken[*]}"
echo "$total_passed passed, $total_failed failed"
[ ${#broken[@]} -eq 0 ] && [ "$total_failed" -eq 0 ] || exit 1
