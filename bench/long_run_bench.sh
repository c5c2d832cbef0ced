#!/usr/bin/env bash
# The profiler over long runs, before and after, side by side in one run.
# kx_long_run makes N empty one-item launches of one kernel over PoCL, each
# taking an event that it releases at once, with a clFinish every 4096
# launches; the rows:
#   loader   the system loader (ocl-icd)
#   off      the stack, the profiler off
#   before   the stack, the profiler on (the two enabling settings alone),
#            with the tools library of --before-vendor-root (a vendor root
#            made of this build's, that library in its lib64/egl)
#   current  the same with this build's tools library
# For each N: the peak resident set (wait4's ru_maxrss) and the time added
# at exit (from the program's last API call to the end of its process),
# against the profiler off and the system loader; the launches the reports
# count (host_timing.txt's clEnqueueNDRangeKernel calls, device_timing.txt's
# kernel row, its untimed launches) against N; the trace's size per event
# and per launch, in each format written. Then, under callgrind
# (--separate-threads=yes), the instructions per launch, exit included, of
# the main thread, the profiler's own threads and the platform's: two runs
# of I and 2I launches, the difference over I. Figures, never verdicts: see
# docs/benchmarks.md for what each column means.
#
#   bash bench/long_run_bench.sh [--build build/normal] [--before-vendor-root DIR]
#       [--launches "100000 1000000"] [--instruction-launches 10000 | --no-instructions]
#       [--instruction-workers 1] [--profiler-properties P] [--finish-every 4096] [--repeat 1] [--smoke]
# The callgrind runs limit PoCL to --instruction-workers worker threads
# (POCL_MAX_PTHREAD_COUNT; 0: PoCL's own choice, one a core): with one a
# core the workers' count follows the run's length under valgrind rather
# than its launches, by tens of thousands of instructions a launch from
# one run to the next; the main thread's count is the same either way.
# --repeat R prints the median of R runs of each row and N (the reports
# are those of the last); --profiler-properties adds controls to both
# profiler rows (say, a control that asks for the other trace format);
# --smoke is a run with tiny counts that only shows the script works (the
# test suite runs it).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/script_support.sh" || exit 1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/checked_lookups.sh
source "$here/checked_lookups.sh"

build=build/normal before_root="" launches="100000 1000000" instruction_launches=10000 instructions=yes
profiler_properties="" finish_every=4096 workers=1 repeat=1
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) launches=3000 instruction_launches=100; shift; continue ;;
    --no-instructions) instructions=no; shift; continue ;;
  esac
  [ $# -ge 2 ] || die "$1 needs a value (see the head of $0)"
  case $1 in
    --build) build=$2 ;;
    --before-vendor-root) before_root=$2 ;;
    --launches) launches=$2 ;;
    --instruction-launches) instruction_launches=$2 ;;
    --profiler-properties) profiler_properties=$2 ;;
    --finish-every) finish_every=$2 ;;
    --instruction-workers) workers=$2 ;;
    --repeat) repeat=$2 ;;
    *) die "unknown option $1 (see the head of $0)" ;;
  esac
  shift 2
done
[[ $workers =~ ^[0-9]+$ ]] || die "--instruction-workers takes a count, not \"$workers\""
for n in $launches $instruction_launches $finish_every $repeat; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || die "counts are positive integers, not \"$n\""
done

long_run=$build/bench/kx_long_run
current_root=$build/vendor
[ -x "$long_run" ] || die "no $long_run: build the benchmarks first"
for library in libKX.so libdvk.so egl/libm3dtools_vireon.so; do
  need_file "$current_root/lib64/$library" "the build's vendor library"
done
if [ "$instructions" = yes ]; then
  command -v valgrind >/dev/null || die "valgrind is needed for the instruction counts (or --no-instructions)"
fi
# Short: the folders are passed in properties of at most 91 bytes.
work=$(mktemp -d /tmp/kx_long_run.XXXXXX)
trap 'rm -rf "$work"' EXIT

variants=(loader off)
declare -A root=([off]=$current_root [current]=$current_root)
if [ -n "$before_root" ]; then
  need_file "$before_root/lib64/egl/libm3dtools_vireon.so" "tools library of --before-vendor-root"
  root[before]=$work/before-root
  mkdir -p "${root[before]}/lib64/egl"
  cp -L "$current_root/lib64/libKX.so" "$current_root/lib64/libdvk.so" "${root[before]}/lib64/"
  cp -L "$before_root/lib64/egl/libm3dtools_vireon.so" "${root[before]}/lib64/egl/"
  variants+=(before)
fi
variants+=(current)
declare -A label=([loader]="system loader" [off]="profiler off" [before]="profiler, before" [current]="profiler, current")

profiled() { [ "$1" = before ] || [ "$1" = current ]; }

# The arguments of kx_long_run for a variant; a profiled one writes its
# reports and its log into `folder`.
run_args() {  # variant launches folder -> arguments, one a line
  printf '%s\n' --launches "$2" --finish-every "$finish_every"
  case $1 in
    loader) printf '%s\n' --api loader ;;
    off) printf '%s\n' --api stack --vendor-root "${root[off]}" ;;
    *)
      local properties="debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=$3"
      properties+=",debug.dvk.log_file=$3/log${profiler_properties:+,$profiler_properties}"
      printf '%s\n' --api stack --vendor-root "${root[$1]}" --properties "$properties"
      ;;
  esac
}

line_value() {  # file name -> the figure of its line "name <figure>"
  local value
  value=$(sed -n "s/^$2 //p" "$1")
  [[ $value =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "no \"$2\" line in $1"
  echo "$value"
}

median() { sort -g <<<"$1" | awk 'NF { v[++n] = $1 } END { print v[int((n + 1) / 2)] }'; }  # lines -> figure
calc() { awk "BEGIN { printf \"$1\", $2 }"; }  # format expression -> the figure
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

declare -A fig

# A timed run of one variant: its resident set, exit, run time, and for a
# profiled one what its reports say.
# With --repeat R, the median of R runs for each of the three, and the
# reports of the last.
measure() {  # variant launches
  local v=$1 n=$2 out folder args i rss="" exit="" run=""
  for ((i = 1; i <= repeat; i++)); do
    out=$work/$v.$n.$i folder=$work/r.$v.$n.$i
    rm -rf "$work/r.$v.$n.$((i - 1))"
    mapfile -t args < <(run_args "$v" "$n" "$folder")
    "$long_run" --mode measure "${args[@]}" >"$out" 2>"$out.err" ||
      { cat "$out.err" >&2; die "the $v run of $n launches ended in error"; }
    rss+=$(line_value "$out" max_rss_kb)$'\n'
    exit+=$(line_value "$out" exit_ms)$'\n'
    run+=$(line_value "$out" run_s)$'\n'
  done
  fig[$n.$v.rss]=$(median "$rss") fig[$n.$v.exit]=$(median "$exit") fig[$n.$v.run]=$(median "$run")
  profiled "$v" || return 0

  local device=$folder/device_timing.txt untimed
  fig[$n.$v.host]=$(report_cell "$folder/host_timing.txt" "Host timing:" clEnqueueNDRangeKernel Calls)
  fig[$n.$v.count]=$(report_cell "$device" "Device timing by kernel" empty Count)
  untimed=$(report_cell "$device" "Device timing by kernel" empty untimed optional)
  if [ -n "$untimed" ]; then
    # With a column of its own, Count is taken as every launch.
    fig[$n.$v.untimed]=$untimed fig[$n.$v.timed]=$(( ${fig[$n.$v.count]} - untimed )) fig[$v.untimed_from]=column
  else
    # Without, Count is the timed launches; the untimed ones (every command
    # here is a launch) are in a closing line written only when there are any.
    untimed=$(sed -n 's/^\([0-9][0-9]*\) commands without device times.*/\1/p' "$device")
    fig[$n.$v.untimed]=${untimed:-0} fig[$n.$v.timed]=${fig[$n.$v.count]} fig[$v.untimed_from]=line
  fi
  trace_sizes "$n" "$v" "$folder"
  if [ -f "$folder/log" ]; then
    awk -v p="  ${label[$v]}, $n launches: " '/ E / && shown++ < 5 { print p $0 }' "$folder/log" >>"$work/notes"
  fi
  rm -rf "$folder"
}

# The trace's bytes, per event and per launch, in each format present.
trace_sizes() {  # launches variant folder
  local n=$1 v=$2 json=$3/timeline.json pftrace=$3/trace.pftrace events packets
  fig[$n.$v.json]=none fig[$n.$v.pftrace]=none
  if [ -f "$json" ]; then
    events=$(grep -o '"ph":"' "$json" | wc -l)
    [ "$events" -gt 0 ] || die "no events in $json"
    fig[$n.$v.json]=$(stat -c %s "$json") fig[$n.$v.json_events]=$events
  fi
  if [ -f "$pftrace" ]; then
    packets=$("$long_run" --mode packets --file "$pftrace") || die "$pftrace is not a whole trace"
    packets=$(line_value <(echo "$packets") packets)
    [ "$packets" -gt 0 ] || die "no packets in $pftrace"
    fig[$n.$v.pftrace]=$(stat -c %s "$pftrace") fig[$n.$v.pftrace_events]=$packets
  fi
}

trace_cells() {  # launches variant format -> "MB B/event B/launch", or "none"
  local bytes=${fig[$1.$2.$3]}
  if [ "$bytes" = none ]; then
    printf '%9s %9s %9s' none - -
  else
    printf '%9s %9s %9s' "$(calc %.1f "$bytes / 1e6")" "$(calc %.0f "$bytes / ${fig[$1.$2.$3_events]}")" \
      "$(calc %.0f "$bytes / $1")"
  fi
}

print_run_tables() {  # launches
  local n=$1 v off_rss=${fig[$1.off.rss]} loader_rss=${fig[$1.loader.rss]} off_exit=${fig[$1.off.exit]}
  local loader_exit=${fig[$1.loader.exit]} loader_run=${fig[$1.loader.run]}
  local median=""
  [ "$repeat" = 1 ] || median=", the median of $repeat runs"
  echo "N = $n launches (an event each, released at once; clFinish every $finish_every$median)"
  printf '%-18s %9s %9s %6s %8s   %9s %9s %7s %8s   %9s %8s\n' "" "peak MB" "+off MB" "x off" "x loader" \
    "exit ms" "+off ms" "x off" "x loader" "ns/launch" "x loader"
  for v in "${variants[@]}"; do
    local rss=${fig[$n.$v.rss]} exit=${fig[$n.$v.exit]} run=${fig[$n.$v.run]}
    printf '%-18s %9s %9s %6s %8s   %9s %9s %7s %8s   %9s %8s\n' "${label[$v]}" \
      "$(calc %.1f "$rss / 1024")" "$(calc %+.1f "($rss - $off_rss) / 1024")" "$(ratio "$rss" "$off_rss")" \
      "$(ratio "$rss" "$loader_rss")" "$(calc %.1f "$exit")" "$(calc %+.1f "$exit - $off_exit")" \
      "$(ratio "$exit" "$off_exit")" "$(ratio "$exit" "$loader_exit")" "$(calc %.0f "$run * 1e9 / $n")" \
      "$(ratio "$run" "$loader_run")"
  done
  printf '%-18s %10s %10s %10s %10s %10s   %-29s   %-29s\n' "" "host calls" "counted" "timed" "untimed" \
    "missing" "timeline.json MB B/ev B/ln" "trace.pftrace MB B/ev B/ln"
  for v in "${variants[@]}"; do
    profiled "$v" || continue
    printf '%-18s %10s %10s %10s %10s %10s   %s   %s\n' "${label[$v]}" "${fig[$n.$v.host]}" "${fig[$n.$v.count]}" \
      "${fig[$n.$v.timed]}" "${fig[$n.$v.untimed]}" $(( n - ${fig[$n.$v.timed]} - ${fig[$n.$v.untimed]} )) \
      "$(trace_cells "$n" "$v" json)" "$(trace_cells "$n" "$v" pftrace)"
  done
  echo
}

# A run under callgrind; leaves its thread files as $work/cg.<variant>.<n>-NN
# and its output as $work/cg.<variant>.<n>.out.
count_run() {  # variant launches
  local v=$1 n=$2 prefix=$work/cg.$1.$2 args limit=()
  mapfile -t args < <(run_args "$v" "$n" "$work/r.cg.$v.$n")
  [ "$workers" = 0 ] || limit=("POCL_MAX_PTHREAD_COUNT=$workers")
  env "${limit[@]}" valgrind --tool=callgrind --fair-sched=yes --separate-threads=yes --callgrind-out-file="$prefix" \
    "$long_run" --mode run "${args[@]}" >"$prefix.out" 2>"$prefix.log" ||
    { tail -20 "$prefix.log" >&2; die "the $v run of $n launches under callgrind ended in error"; }
  rm -rf "$work/r.cg.$v.$n"
}

# The run's threads as "thread instructions group label": the group is
# main, profiler (its start routine in the tools library) or platform; the
# label is the thread's name where the names the run printed, in the order
# the threads were made, can be laid on callgrind's threads (as many, none
# having reused a number, and the names m3d-... falling on the tools
# library's threads alone), else its start routine.
threads_of() {  # variant launches -> lines
  local prefix=$work/cg.$1.$2 files described names
  mapfile -t files < <(compgen -G "$prefix-[0-9]*")
  [ "${#files[@]}" -gt 0 ] && [ -f "${files[0]}" ] || die "callgrind wrote no thread files for $1 ($2 launches)"
  described=$(for f in "${files[@]}"; do awk -f "$here/callgrind_thread.awk" "$f" || exit 1; done | sort -n)
  names=$(sed -n 's/^thread [0-9]* //p' "$prefix.out")
  [ -n "$names" ] || die "the run printed no threads ($prefix.out)"
  awk -v files="${#files[@]}" '
    FNR == 1 { part++ }
    part == 1 { name[FNR] = $0; names = FNR; next }
    {
      thread[FNR] = $1; total[FNR] = $2; reused[FNR] = $3 > 1; object[FNR] = $4
      routine = $5; for (i = 6; i <= NF; ++i) routine = routine "_" $i
      start[FNR] = routine; threads = FNR
    }
    END {
      named = names == files && threads == files && thread[threads] == threads
      for (i = 1; i <= threads; ++i) {
        tools = object[i] == "libm3dtools_vireon.so"
        if (reused[i] || (i > 1 && tools != (name[i] ~ /^m3d-/))) named = 0
      }
      for (i = 1; i <= threads; ++i) {
        group = i == 1 ? "main" : object[i] == "libm3dtools_vireon.so" ? "profiler" : "platform"
        label = named ? name[i] : start[i]
        gsub(/ /, "_", label)
        print thread[i], total[i], group, label
      }
    }' <(echo "$names") <(echo "$described")
}

group_total() {  # thread lines, group -> its instructions
  awk -v g="$2" '$3 == g { s += $2 } END { printf "%d", s }' <<<"$1"
}

print_instruction_table() {
  local a=$instruction_launches b=$((2 * instruction_launches)) v
  local pocl="PoCL's own number of workers"
  [ "$workers" = 0 ] || pocl="PoCL limited to $workers worker(s)"
  echo "Instructions per launch under callgrind, exit included: runs of $a and $b launches, the difference over $a;" \
    "$pocl"
  printf '%-18s %11s %9s %6s %8s   %10s %10s   %13s %6s %8s\n' "" "main thread" "+off" "x off" "x loader" \
    "profiler's" "platform's" "whole process" "x off" "x loader"
  declare -A per
  for v in "${variants[@]}"; do
    local at_a at_b g
    at_a=$(threads_of "$v" "$a")
    at_b=$(threads_of "$v" "$b")
    for g in main profiler platform; do
      per[$v.$g]=$(( ($(group_total "$at_b" $g) - $(group_total "$at_a" $g) + a / 2) / a ))
    done
    per[$v.all]=$(( ${per[$v.main]} + ${per[$v.profiler]} + ${per[$v.platform]} ))
    # The profiler's threads one by one, matched by label across the runs.
    awk -v a="$a" -v who="${label[$v]}" '
      FNR == 1 { run++ }
      $3 == "profiler" { t[$4] += (run == 1 ? -$2 : $2); n[$4] += (run == 2) }
      END { for (k in t) printf "  %s: thread %s (%d), %+.0f instructions per launch\n", who, k, n[k], t[k] / a }
    ' <(echo "$at_a") <(echo "$at_b") >>"$work/threads"
  done
  for v in "${variants[@]}"; do
    local over_off
    over_off=$(( ${per[$v.main]} - ${per[off.main]} ))
    printf '%-18s %11d %+9d %6s %8s   %10d %10d   %13d %6s %8s\n' "${label[$v]}" "${per[$v.main]}" \
      "$over_off" "$(ratio "${per[$v.main]}" "${per[off.main]}")" \
      "$(ratio "${per[$v.main]}" "${per[loader.main]}")" "${per[$v.profiler]}" "${per[$v.platform]}" \
      "${per[$v.all]}" "$(ratio "${per[$v.all]}" "${per[off.all]}")" "$(ratio "${per[$v.all]}" "${per[loader.all]}")"
  done
  if [ -s "$work/threads" ]; then
    echo "The profiler's threads (by name, else by start routine; how many in the larger run):"
    cat "$work/threads"
  fi
}

# PoCL compiles the kernel once and keeps it in its cache: a first launch,
# not measured, so that no row pays for the compile.
"$long_run" --mode run --api loader --launches 1 >/dev/null || die "a first run through the system loader ended in error"

: >"$work/notes"
for n in $launches; do
  for v in "${variants[@]}"; do measure "$v" "$n"; done
  print_run_tables "$n"
done
for v in "${variants[@]}"; do
  profiled "$v" || continue
  if [ "${fig[$v.untimed_from]}" = column ]; then
    echo "${label[$v]}: untimed from the kernel table's own column; counted: its Count (every launch)"
  else
    echo "${label[$v]}: untimed from device_timing.txt's closing line; counted: the kernel row's Count (the timed)"
  fi
done
if [ -s "$work/notes" ]; then
  echo "Errors the profiler logged:"
  cat "$work/notes"
fi

if [ "$instructions" = yes ]; then
  echo
  for v in "${variants[@]}"; do
    count_run "$v" "$instruction_launches"
    count_run "$v" $((2 * instruction_launches))
  done
  print_instruction_table
fi
