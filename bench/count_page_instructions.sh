#!/usr/bin/env bash
# Instructions report.html costs per command queue, counted by callgrind over
# PoCL: the page's making only (m3dtools::html_report and what it calls) in a
# run of kx_page_bench with 1 queue and one with 1 + EXTRA queues (each four
# fills; at most 63 more, as the page draws 64 queues' strips at most), the
# difference over EXTRA, so that the page's fixed part (the header, the
# controls) cancels out. The strips' paths follow the run's own timing (the
# thread's above all), so each count is the least of REPEAT runs.
#   bash bench/count_page_instructions.sh [build folder] [--extra N] [--repeat R] [--library L --vendor-root R]
# With --library and --vendor-root the count is of that build of the stack
# (another commit's, say) through this build's program.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/script_support.sh" || exit 1
# shellcheck source=bench/checked_lookups.sh
source "$(dirname "${BASH_SOURCE[0]}")/checked_lookups.sh"
build=${1:-build/normal}
shift || true
extra=63 repeat=3 stack=()
while [ $# -ge 2 ]; do
  case $1 in
    --extra) extra=$2 ;;
    --repeat) repeat=$2 ;;
    --library | --vendor-root) stack+=("$1" "$2") ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
bench=$build/bench/kx_page_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

page_instructions() {  # queues -> the least instructions of html_report in $repeat runs
  local least="" total i
  for ((i = 0; i < repeat; ++i)); do
    rm -rf "$work/reports"
    mkdir "$work/reports"
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect='m3dtools::html_report*' \
      --callgrind-out-file="$work/out" "$bench" --queues "$1" --folder "$work/reports" "${stack[@]}" \
      >"$work/stdout" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
    need_file "$work/reports/report.html" "page of the run with $1 queues"
    total=$(callgrind_total "$work/out")
    [ "$total" -gt 0 ] || die "nothing counted in m3dtools::html_report: was it renamed?"
    if [ -z "$least" ] || [ "$total" -lt "$least" ]; then least=$total; fi
  done
  echo "$least"
}

declare one many
one=$(page_instructions 1)
many=$(page_instructions $((1 + extra)))
echo "report.html (least of $repeat runs): $one instructions with 1 queue, $many with $((1 + extra))"
echo "per queue: $(( (many - one) / extra )) instructions"
