#!/usr/bin/env bash
# Instructions per call, counted by callgrind: repeatable where times on a
# shared machine are not. Each variant of kx_call_cost_bench runs twice on one
# thread, with N and N + EXTRA calls; the difference over EXTRA is the cost of
# one call, set-up and exit cancelled out.
#   bash bench/count_instructions.sh [build folder] [extra args for the bench]
# With --baseline-library and --baseline-vendor-root among them, another
# build of the stack is counted beside this one.
set -euo pipefail
build=${1:-build/normal}
shift || true
bench_args=("$@")
bench=$build/bench/kx_call_cost_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
base=1000 extra=10000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

total() {  # variant call calls -> total instructions of the run
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$bench" --child "$1" --call "$2" \
    --threads 1 --repeat 1 --calls "$3" "${bench_args[@]}" >/dev/null 2>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  sed -n 's/^summary: //p' "$work/out"
}

printf '%-8s %24s %24s\n' "" "clRetainContext" "clSetKernelArg"
declare -A direct
variants=(direct loader stack)
[[ " ${bench_args[*]} " == *" --baseline-library "* ]] && variants+=(baseline)
variants+=(minimal)
for variant in "${variants[@]}"; do
  row=$(printf '%-8s' "$variant")
  for call in retain setarg; do
    a=$(total "$variant" "$call" $base)
    b=$(total "$variant" "$call" $((base + extra)))
    per=$(( (b - a + extra / 2) / extra ))
    [ "$variant" = direct ] && direct[$call]=$per
    row+=$(printf ' %8d (+%3d direct)' "$per" $((per - direct[$call])))
  done
  echo "$row"
done
