#!/usr/bin/env bash
# Runs every fuzz target for a longer time (default 300 seconds each; pass
# another count), one after another, from the committed seeds and the corpus
# the build tree has gathered. An input that breaks a rule is left as
# crash-* in build/fuzz/findings/<target>/: fix the cause, then add the input
# to fuzz/corpus/<target>/ so that the test command runs it from then on.
source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh" || exit 1
cd "$(dirname "$0")/.."
seconds=${1:-300}
bash scripts/install-deps.sh
cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKX_SANITIZE=address,undefined -DKX_FUZZ=ON -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz
status=0
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  found=build/fuzz/fuzz/corpus/$target findings=build/fuzz/findings/$target
  mkdir -p "$found" "$findings"
  echo "=== $target ($seconds s)"
  build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$found" "$seeds" 2>&1 | tail -12 || status=1
done
exit $status
