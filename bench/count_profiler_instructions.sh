#!/usr/bin/env bash
# Instructions the profiler costs, counted by callgrind over PoCL: each figure
# is the difference of two runs of kx_profiler_bench with N and N + EXTRA
# calls over EXTRA, so that set-up cancels out, in four parts:
#   1. per call, the measured loop only (the set-up and the reports at exit
#      not counted), each variant over the driver tier;
#   2. the platform's own cost of what device timing asks of it, per empty
#      launch: through the system loader, a profiling queue, an event, three
#      profiling queries and a release, over a plain launch;
#   3. the profiler's defaults per empty launch where the program takes an
#      event per command and releases it, the whole process counted on its
#      main thread (the reports and the timeline at exit included), over the
#      driver tier; and of it, at exit, the timeline, and the reading of
#      events (in clFinish and at exit);
#   4. the timeline's writing at exit, per event written (of every kind:
#      calls, commands, flows, track names);
#   5. the whole process once, its main thread: loading the tools library
#      with every control off, over the same properties with the profiler
#      disabled (the library never loaded), and of it the front library's
#      loading of the tools library and the tools library's start; and the
#      exit with host timing alone (the reports made at exit), and of it the
#      gathering of the reports' data.
#   bash bench/count_profiler_instructions.sh [build folder] [--baseline-library L --baseline-vendor-root R]
# With a baseline (another build of the stack, say an older commit's), parts
# 1, 3 and 4 are counted for it too, in the same run. A figure it cannot
# find (a report, a summary line, a function of the profiler renamed or
# gone) ends the script with a line saying what was missing, never a 0.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/script_support.sh" || exit 1
# shellcheck source=bench/checked_lookups.sh
source "$(dirname "${BASH_SOURCE[0]}")/checked_lookups.sh"
build=${1:-build/normal}
shift || true
baseline_library="" baseline_root=""
while [ $# -ge 2 ]; do
  case $1 in
    --baseline-library) baseline_library=$2 ;;
    --baseline-vendor-root) baseline_root=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
bench=$build/bench/kx_profiler_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
command -v callgrind_annotate >/dev/null || { echo "callgrind_annotate (valgrind) is needed" >&2; exit 1; }
[ -z "$baseline_library" ] || [ -n "$baseline_root" ] || die "--baseline-library needs --baseline-vendor-root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
builds=(stack)
[ -n "$baseline_library" ] && builds+=(baseline)

build_args() {  # stack|baseline -> the bench's arguments for it
  [ "$1" = baseline ] && echo --library "$baseline_library" --vendor-root "$baseline_root"
  return 0
}

run() {  # build variant case count [valgrind options...]; leaves the report folder's name in $work/folder
  local which=$1 variant=$2 what=$3 count=$4
  shift 4
  rm -f "$work"/out*
  # shellcheck disable=SC2046
  valgrind --tool=callgrind --fair-sched=yes "$@" --callgrind-out-file="$work/out" "$bench" --child "$variant" --case "$what" \
    --count "$count" $(build_args "$which") >"$work/stdout" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  local folder
  folder=$(sed -n 's/^folder //p' "$work/stdout")
  [ -n "$folder" ] || die "the bench named no report folder ($variant, $what)"
  echo "$folder" >"$work/folder"
}

loop_total() {  # build variant case count -> instructions of the measured loop
  run "$@" --collect-atstart=no --toggle-collect='*measured_loop*'
  rm -rf "$(cat "$work/folder")"
  local total
  total=$(callgrind_total "$work/out")
  # A loop callgrind never entered (its name changed) counts nothing.
  [ "$total" -gt 0 ] || die "nothing counted in *measured_loop* ($2, $3): is the bench's loop still named so?"
  echo "$total"
}

# The driver tier: "total" of the main thread; a profiler variant:
# "total at-exit timeline reading events": its timeline's events, counted
# in timeline.json where it wrote one (the JSON form, or a build that writes
# it at exit), else as the packets of its trace.pftrace, one of which must
# be there; the main thread's part in writing the timeline (all of it at
# exit, or a streaming build's last pass) and in reading events.
process_counts() {  # build variant count -> the figures
  run "$1" "$2" events "$3" --separate-threads=yes
  local folder total events listing
  folder=$(cat "$work/folder")
  total=$(callgrind_total "$work/out-01")
  if [ "$2" = driver ]; then
    rm -rf "$folder"
    echo "$total"
    return
  fi
  if [ -f "$folder/timeline.json" ]; then
    listing=$(grep -o '"ph":"' "$folder/timeline.json" | wc -l)
    events=$(need_number "$listing" "events in $folder/timeline.json")
  else
    need_file "$folder/trace.pftrace" "timeline (timeline.json or trace.pftrace) of the $2 variant"
    listing=$("$build/bench/kx_long_run" --mode packets --file "$folder/trace.pftrace") ||
      die "$folder/trace.pftrace is not a whole trace"
    events=$(need_number "$(sed -n 's/^packets //p' <<<"$listing")" "packets in $folder/trace.pftrace")
  fi
  [ "$events" -gt 0 ] || die "no events in the timeline of the $2 variant"
  rm -rf "$folder"
  local at_exit timeline reading
  at_exit=$(callgrind_inclusive "$work/out-01" ':mclToolsRelease')
  timeline=$(callgrind_inclusive "$work/out-01" 'm3dtools::write_timeline(' 'm3dtools::write_pass(')
  reading=$(callgrind_inclusive "$work/out-01" 'm3dtools::harvest(' 'm3dtools::stop_reader(')
  echo "$total $at_exit $timeline $reading $events"
}

# Commands vary between runs as PoCL's own threads interleave differently
# (by up to about a hundred instructions each, even under valgrind's fair
# scheduling, below), so their counts are the median of three runs; the
# other cases are exact.
runs_of() { case $1 in launch | write | events) echo 3 ;; *) echo 1 ;; esac; }

# Each run's figures are taken whole (a run that fails ends the script
# before any median is made), then the median line is picked.
median_of() {  # lines -> the line of the median first figure
  sort -n <<<"$1" | awk 'NF { v[++n] = $0 } END { if (n) print v[int((n + 1) / 2)] }'
}

median_loop_total() {  # build variant case count -> the median of its runs' loop totals
  local i runs="" one
  for ((i = 0; i < $(runs_of "$3"); i++)); do
    one=$(loop_total "$@")
    runs+=$one$'\n'
  done
  median_of "$runs"
}

median_process_counts() {  # build variant count -> process_counts of the run with the median total
  local i runs="" one
  for ((i = 0; i < $(runs_of events); i++)); do
    one=$(process_counts "$@")
    runs+=$one$'\n'
  done
  median_of "$runs"
}

per() {  # a b extra -> (b - a) / extra, rounded
  need_number "$1" "a count" >/dev/null
  need_number "$2" "a count" >/dev/null
  echo $(( ($2 - $1 + $3 / 2) / $3 ))
}

declare -A base=([info]=1000 [setarg]=1000 [retain]=1000 [launch]=200 [write]=200 [events]=200)
declare -A extra=([info]=10000 [setarg]=10000 [retain]=10000 [launch]=1000 [write]=1000 [events]=1000)

echo "1. Per call, the measured loop only (instructions, and over the driver tier of the same build)"
printf '%-16s %26s %26s %26s %26s %26s\n' "" "clGetDeviceInfo" "clSetKernelArg" "retain or release" "empty launch" \
  "64-byte write"
for which in "${builds[@]}"; do
  declare -A driver=()
  for variant in driver off host errors device all; do
    label=$variant
    [ "$which" = baseline ] && label="baseline $variant"
    row=$(printf '%-16s' "$label")
    for what in info setarg retain launch write; do
      a=$(median_loop_total "$which" "$variant" "$what" "${base[$what]}")
      b=$(median_loop_total "$which" "$variant" "$what" $((base[$what] + extra[$what])))
      n=$(per "$a" "$b" "${extra[$what]}")
      [ "$variant" = driver ] && driver[$what]=$n
      row+=$(printf ' %10d (%+6d driver)' "$n" $((n - driver[$what])))
    done
    echo "$row"
  done
done

echo
declare -A platform
for variant in loader loader-timed; do
  a=$(median_loop_total stack "$variant" launch "${base[launch]}")
  b=$(median_loop_total stack "$variant" launch $((base[launch] + extra[launch])))
  n=$(per "$a" "$b" "${extra[launch]}")
  platform[$variant]=$n
done
timed=${platform[loader-timed]} plain=${platform[loader]}
echo "2. The platform's own cost of device timing per empty launch (system loader: a profiling queue, an event," \
  "three queries and a release): +$((timed - plain))"

echo
echo "3. The defaults per empty launch, the program taking and releasing an event per command; the whole process," \
  "main thread, over the driver tier (of it: at exit, the timeline at exit, reading events)"
printf '%-16s %10s %10s %10s %10s\n' "" "added" "at exit" "timeline" "reading"
declare -A timeline_per_event
for which in "${builds[@]}"; do
  # Each set of figures is taken first, so that a failed count ends the
  # script here (a failure inside a here-string's $(...) would not).
  d_a=$(median_process_counts "$which" driver "${base[events]}")
  d_b=$(median_process_counts "$which" driver $((base[events] + extra[events])))
  p_a_line=$(median_process_counts "$which" all "${base[events]}")
  p_b_line=$(median_process_counts "$which" all $((base[events] + extra[events])))
  read -r p_a exit_a timeline_a reading_a events_a <<<"$p_a_line"
  read -r p_b exit_b timeline_b reading_b events_b <<<"$p_b_line"
  e=${extra[events]}
  added=$(( $(per "$p_a" "$p_b" "$e") - $(per "$d_a" "$d_b" "$e") ))
  at_exit=$(per "$exit_a" "$exit_b" "$e")
  timeline=$(per "$timeline_a" "$timeline_b" "$e")
  reading=$(per "$reading_a" "$reading_b" "$e")
  printf '%-16s %+10d %10d %10d %10d\n' "$which" "$added" "$at_exit" "$timeline" "$reading"
  [ $((events_b - events_a)) -gt 0 ] ||
    die "the timeline did not grow with the launches ($events_a events, then $events_b)"
  timeline_per_event[$which]=$(per "$timeline_a" "$timeline_b" $((events_b - events_a)))
done

echo
for which in "${builds[@]}"; do
  echo "4. The timeline's writing at exit, per event ($which): ${timeline_per_event[$which]}"
done

load_counts() {  # build variant figure... -> the main thread's total, then each figure named, ten clGetDeviceInfo calls
  run "$1" "$2" info 10 --separate-threads=yes
  rm -rf "$(cat "$work/folder")"
  shift 2
  # Each figure assigned on its own: a lookup that fails ends the script
  # here, where inside one echo's arguments it would leave an empty figure.
  local main=$work/out-01 figures figure value
  figures=$(callgrind_total "$main")
  for figure in "$@"; do
    case $figure in
      init) value=$(callgrind_inclusive "$main" ':mclToolsDriverInit [') ;;
      start) value=$(callgrind_inclusive "$main" ':mclToolsInit [') ;;
      release) value=$(callgrind_inclusive "$main" ':mclToolsRelease [') ;;
      gathering) value=$(callgrind_inclusive "$main" 'm3dtools::gather_report_data(') ;;
      *) die "no figure '$figure'" ;;
    esac
    figures+=" $value"
  done
  echo "$figures"
}

echo
echo "5. The whole process's main thread: loading with every control off, over the profiler disabled (of it: the" \
  "front library's loading of the tools library, and the tools library's start); the exit with host timing alone" \
  "(of it: gathering the reports' data)"
printf '%-16s %12s %12s %12s %12s %12s\n' "" "load added" "loading" "start" "host exit" "gathering"
for which in "${builds[@]}"; do
  # Assigned before they are read, so that a failed lookup ends the script.
  unloaded=$(load_counts "$which" unloaded)
  off=$(load_counts "$which" off init start)
  host=$(load_counts "$which" host release gathering)
  read -r u_total <<<"$unloaded"
  read -r o_total o_init o_start <<<"$off"
  read -r _ h_exit h_gather <<<"$host"
  printf '%-16s %+12d %12d %12d %12d %12d\n' "$which" $((o_total - u_total)) "$o_init" "$o_start" "$h_exit" "$h_gather"
done
