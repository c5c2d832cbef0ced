#!/usr/bin/env bash
# Instructions the profiler adds per call, counted by callgrind over PoCL:
# each variant of kx_profiler_bench runs a case with N and N + EXTRA calls;
# the difference over EXTRA is one call's cost, less the driver tier's. Only
# the measured loop is counted (the set-up and the reports at exit are not).
#   bash bench/count_profiler_instructions.sh [build folder]
set -euo pipefail
build=${1:-build/normal}
bench=$build/bench/kx_profiler_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

total() {  # variant case count -> total instructions of the run
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_loop*' \
    --callgrind-out-file="$work/out" "$bench" --child "$1" --case "$2" --count "$3" \
    >"$work/stdout" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  rm -rf "$(sed -n 's/^folder //p' "$work/stdout")"
  sed -n 's/^summary: //p' "$work/out"
}

declare -A base=([info]=1000 [setarg]=1000 [launch]=200) extra=([info]=10000 [setarg]=10000 [launch]=1000)
printf '%-8s %26s %26s %26s\n' "" "clGetDeviceInfo" "clSetKernelArg" "empty launch"
declare -A driver
for variant in driver off host device all; do
  row=$(printf '%-8s' "$variant")
  for what in info setarg launch; do
    a=$(total "$variant" "$what" "${base[$what]}")
    b=$(total "$variant" "$what" $((base[$what] + extra[$what])))
    per=$(( (b - a + extra[$what] / 2) / extra[$what] ))
    [ "$variant" = driver ] && driver[$what]=$per
    row+=$(printf ' %10d (%+6d driver)' "$per" $((per - driver[$what])))
  done
  echo "$row"
done
