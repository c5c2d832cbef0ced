#!/usr/bin/env bash
# The test command: checks the shell scripts, then builds and runs the whole
# suite in each configuration (see usage below). Exits non-zero on any
# failure, after a last line "N passed, N failed".
source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh" || exit 1
cd "$(dirname "$0")/.."

configs=(shell normal asan tsan arm64 fuzz)
usage() {
  cat <<'USAGE'
usage: bash scripts/test.sh [options] [configuration...]

Installs any missing Debian package, then runs the configurations named
(default: every one, in this order), each built in build/<configuration>:
  shell    the shell scripts of the tree, read by a shell parser, and the
           C++ sources' format (clang-format); no build
  normal   a Release build, with the checks on the built files, the real
           stack over PoCL, the launcher and the Debian package
  asan     AddressSanitizer + UndefinedBehaviorSanitizer
  tsan     ThreadSanitizer (run without address randomisation)
  arm64    the arm64 cross build, every test under qemu-aarch64, real kernels
           on Debian's arm64 PoCL (fetched into build/arm64-platform)
  fuzz     clang with libFuzzer: each fuzz target a few seconds from its seeds

options:
  -R REGEX   run only the tests whose name matches REGEX (ctest -R); the
             shell configuration runs whole
  -j N       build and run N jobs at once (default: the number of cores)
  -h, --help this text

environment:
  KX_TEST_TIME_SCALE   multiplies every test's deadline (default 1) for a slow
                       or loaded machine, on top of the configuration's own
                       factor (cmake/test_time.cmake); a deadline reached
                       reports a hang, naming the case and what it waited for

examples:
  bash scripts/test.sh                              everything, as CI runs it
  bash scripts/test.sh normal                       the normal configuration
  bash scripts/test.sh normal -R '^launcher_trace$' one test
  bash scripts/test.sh asan tsan -R Profiler        a few tests, two configurations
USAGE
}

chosen=() filter=() jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -R | -j)
      [ $# -ge 2 ] || { echo "$1 needs a value" >&2; echo "see bash scripts/test.sh --help" >&2; exit 2; }
      if [ "$1" = -R ]; then filter=(-R "$2"); else jobs=$2; fi
      shift 2 ;;
    -*) echo "unknown option $1" >&2; echo "see bash scripts/test.sh --help" >&2; exit 2 ;;
    *)
      [[ " ${configs[*]} " == *" $1 "* ]] || { echo "no configuration $1 (there are: ${configs[*]})" >&2; exit 2; }
      chosen+=("$1")
      shift ;;
  esac
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "-j needs a count, not $jobs" >&2; exit 2; }
if [ ${#chosen[@]} -gt 0 ]; then
  wanted=" ${chosen[*]} " configs_chosen=()
  for config in "${configs[@]}"; do [[ $wanted != *" $config "* ]] || configs_chosen+=("$config"); done
  configs=("${configs_chosen[@]}")
fi

bash scripts/install-deps.sh || exit 1
mkdir -p build
declare -A flags=(
  [normal]="-DCMAKE_BUILD_TYPE=Release"
  [asan]="-DKX_SANITIZE=address,undefined"
  [tsan]="-DKX_SANITIZE=thread"
  [arm64]="-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/aarch64-linux-gnu.toolchain.cmake"
  [fuzz]="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKX_SANITIZE=address,undefined -DKX_FUZZ=ON -DKX_BUILD_TESTS=OFF"
)
# The arm64 configuration runs real kernels on Debian's arm64 PoCL under qemu
# when it can be fetched; without it those cases skip and say so.
if [[ " ${configs[*]} " == *" arm64 "* ]]; then
  if bash scripts/arm64-platform.sh build/arm64-platform >build/arm64-platform.log 2>&1; then
    flags[arm64]+=" -DKX_ARM64_PLATFORM=$PWD/build/arm64-platform"
  else
    echo "no arm64 OpenCL platform (see build/arm64-platform.log): the arm64 real-stack cases skip"
  fi
fi
total_passed=0 total_failed=0 broken=()

for config in "${configs[@]}"; do
  echo "=== $config"
  if [ "$config" = shell ]; then
    # No pipeline's reader can stop before its input's end, and every script
    # starts with scripts/script_support.sh: the check on planted scripts,
    # which it must refuse, then on the tree.
    # And every C++ source is as clang-format leaves it.
    for check in check_shell_scripts_cases.py check_shell_scripts.py check_format.sh; do
      runner=(python3 -B)
      [[ $check == *.sh ]] && runner=(bash)
      if "${runner[@]}" "tests/scripts/$check"; then
        total_passed=$((total_passed + 1))
      else
        total_failed=$((total_failed + 1)) broken+=("shell ($check)")
      fi
    done
    continue
  fi
  dir=build/$config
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
  "${launcher[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${filter[@]}" 2>&1 | tee "$log" ||
    true  # its summary line tells
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$summary" ] && [ ${#filter[@]} -gt 0 ] && grep -q '^No tests were found' "$log"; then
    echo "no test of $config matches ${filter[1]}"; continue
  fi
  if [ -z "$summary" ]; then broken+=("$config (no test result)"); continue; fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  ran=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  total_passed=$((total_passed + ran - failed)) total_failed=$((total_failed + failed))
  [ "$failed" -eq 0 ] || broken+=("$config")
done

echo
[ $((total_passed + total_failed)) -gt 0 ] || broken+=("(no test ran)")
[ ${#broken[@]} -eq 0 ] || echo "failing configurations: ${broken[*]}"
echo "$total_passed passed, $total_failed failed"
[ ${#broken[@]} -eq 0 ] && [ "$total_failed" -eq 0 ] || exit 1
