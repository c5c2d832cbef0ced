#!/usr/bin/env bash
# Instructions the streamed trace writer costs per kernel launch (three
# slices: the enqueue call, the event's release, the command), in both
# forms, counted by callgrind in kx_trace_writer_bench's measured loop (its
# flushes included): the difference of runs with N and 2N launches over N,
# so that set-up and the first definitions cancel out. Also the bytes a
# slice takes. With --baseline, another build of the benchmark (an older
# commit's) is counted beside it.
#   bash bench/count_trace_writer_instructions.sh [build folder] [--launches N] [--baseline BENCH]
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/script_support.sh" || exit 1
source "$(dirname "${BASH_SOURCE[0]}")/checked_lookups.sh"
build=${1:-build/normal}
shift || true
launches=10000 baseline=""
while [ $# -ge 2 ]; do
  case $1 in
    --launches) launches=$2 ;;
    --baseline) baseline=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
bench=$build/bench/kx_trace_writer_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

writer_total() {  # bench format launches -> instructions of the measured loop, less the loop's own
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_loop*' \
    --callgrind-out-file="$work/out" "$1" --format "$2" --launches "$3" >"$work/stdout" 2>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  local total own
  total=$(callgrind_total "$work/out")
  [ "$total" -gt 0 ] || die "nothing counted in measured_loop: was it renamed?"
  # The loop's own instructions (making the arguments) are the caller's.
  own=$(callgrind_annotate --threshold=100 "$work/out" 2>/dev/null | whole |
    awk '/measured_loop/ { gsub(",", "", $1); print $1; found = 1; exit } END { if (!found) print 0 }')
  echo $((total - own))
}

printf '%-10s %-9s %12s %12s %12s\n' "" form "a launch" "a slice" "bytes/slice"
for which in stack ${baseline:+baseline}; do
  program=$bench
  [ "$which" = baseline ] && program=$baseline
  for form in perfetto json; do
    a=$(writer_total "$program" "$form" "$launches")
    b=$(writer_total "$program" "$form" $((2 * launches)))
    bytes=$(sed -n 's/.*, \([0-9.]*\) bytes a slice$/\1/p' "$work/stdout")
    per=$(((b - a + launches / 2) / launches))
    printf '%-10s %-9s %12d %12d %12s\n' "$which" "$form" "$per" $(((per + 1) / 3)) "$bytes"
  done
done
