#!/usr/bin/env bash
# Instructions per call, counted by callgrind: repeatable where times on a
# shared machine are not. Each variant of kx_call_cost_bench runs twice on one
# thread, with N and N + EXTRA calls; the difference over EXTRA is the cost of
# one call, set-up and exit cancelled out. "floor" is the least any driver
# tier must do over the same vendor libraries (see kx_call_cost_bench). The traced locked call is counted
# too (user space only: the two write calls' time in the kernel is not an
# instruction callgrind sees), and timed against its two writes alone.
#   bash bench/count_instructions.sh [build folder] [extra args for the bench]
# With --baseline-library and --baseline-vendor-root among them, another
# build of the stack is counted beside this one, traced too. A figure it
# cannot find ends the script with a line saying what was missing.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/script_support.sh" || exit 1
# shellcheck source=bench/checked_lookups.sh
source "$(dirname "${BASH_SOURCE[0]}")/checked_lookups.sh"
build=${1:-build/normal}
shift || true
bench_args=("$@")
bench=$build/bench/kx_call_cost_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
base=1000 extra=10000
timing_runs=${KX_TIMING_RUNS:-15} timing_calls=${KX_TIMING_CALLS:-20000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

baseline_library="" baseline_root=""
for ((i = 0; i + 1 < ${#bench_args[@]}; i++)); do
  case ${bench_args[i]} in
    --baseline-library) baseline_library=${bench_args[i + 1]} ;;
    --baseline-vendor-root) baseline_root=${bench_args[i + 1]} ;;
  esac
done

# A variant of the bench; "baseline traced" is the traced variant over the
# baseline build.
child_args() {  # variant -> the bench's arguments
  case $1 in
    "baseline traced") echo --child traced --library "$baseline_library" --vendor-root "$baseline_root" ;;
    *) echo --child "$1" ;;
  esac
}

total() {  # variant call calls -> total instructions of the run
  # shellcheck disable=SC2046
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$bench" $(child_args "$1") --call "$2" \
    --threads 1 --repeat 1 --calls "$3" --marker "$work/marker" "${bench_args[@]}" >/dev/null 2>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  callgrind_total "$work/out"
}

per_call() {  # variant call -> instructions per call
  local a b
  a=$(total "$1" "$2" $base)
  b=$(total "$1" "$2" $((base + extra)))
  echo $(( (b - a + extra / 2) / extra ))
}

printf '%-15s %24s %24s\n' "" "clRetainContext" "clSetKernelArg"
declare -A direct
variants=(direct loader stack)
[ -n "$baseline_library" ] && variants+=(baseline)
variants+=(minimal floor)
declare -A count
for variant in "${variants[@]}"; do
  row=$(printf '%-15s' "$variant")
  for call in retain setarg; do
    per=$(per_call "$variant" "$call")
    count[$variant.$call]=$per
    [ "$variant" = direct ] && direct[$call]=$per
    row+=$(printf ' %8d (+%3d direct)' "$per" $((per - direct[$call])))
  done
  echo "$row"
done

# The traced locked call, over the untraced call of the same build.
traced=(traced)
[ -n "$baseline_library" ] && traced+=("baseline traced")
for variant in "${traced[@]}"; do
  untraced=${count[stack.retain]}
  [ "$variant" = "baseline traced" ] && untraced=${count[baseline.retain]}
  per=$(per_call "$variant" retain)
  printf '%-15s %8d (+%3d direct, +%d over untraced)\n' "$variant" "$per" $((per - direct[retain])) $((per - untraced))
done

# Time of a traced locked call over its two write calls alone, one thread:
# both timed in turn in one process (kx_call_cost_bench --child paired), the
# median of the turns' ratios.
for variant in "${traced[@]}"; do
  args=()
  [ "$variant" = "baseline traced" ] && args=(--library "$baseline_library" --vendor-root "$baseline_root")
  paired=$("$bench" --child paired --call retain --threads 1 --repeat "$timing_runs" --calls "$timing_calls" \
    --marker "$work/marker" "${bench_args[@]}" "${args[@]}") || die "the paired timing of $variant failed"
  ratio=$(sed -n 's/^ratio //p' <<<"$paired")
  [[ $ratio =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "no ratio line from the paired timing of $variant (got \"$ratio\")"
  printf '%-15s %.2f times its two writes (median of %d turns of %d calls)\n' "$variant" "$ratio" "$timing_runs" \
    "$timing_calls"
done
