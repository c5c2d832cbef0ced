#!/usr/bin/env bash
# The launcher on real programs over PoCL, one case per run (see the cases
# at the end): its folders, its summary against the report files, its exit
# status, the user's environment kept, its options against the controls
# list, and the comparison of two runs.
# usage: check_launcher.sh <case> <kxprof> <saxpy> <launched_program> <profiler_controls.def>
set -euo pipefail
case=$1 kxprof=$2 saxpy=$3 program=$4 controls=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export ASAN_OPTIONS=detect_leaks=0  # the platform's own leaks at exit

fail() { echo "FAIL: $*"; for f in "$work"/out "$work"/err; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

# Runs the launcher; its status in $status, its output in out and err.
launch() { status=0; "$kxprof" "$@" >out 2>err || status=$?; }

# "<count> <total>" of row <name> in the table headed <heading> of the report files, added up.
report_row() {
  local heading=$1 name=$2 file=$3; shift 3
  local f
  for f in "$@"; do [ -f "$f/$file" ] && cat "$f/$file"; done |
    awk -v h="$heading" -v n="$name" '
      $1 == h { inside = 1; next }
      inside && $2 ~ /^[0-9]+$/ { if ($1 == n) { c += $2; t += $3; found = 1 }; next }
      { inside = 0 }
      END { if (found) printf "%d %.3f\n", c, t }'
}

# The rows "<name> <count> <total>" the summary printed under <heading>.
summary_rows() {
  awk -v h="$1" '
    $1 == h && $2 == "Count" { inside = 1; next }
    inside && NF == 4 && $2 ~ /^[0-9]+$/ { print $1, $2, $3; next }
    { inside = 0 }' err
}

# The five names of largest total in the reports' table <heading>, sorted.
report_top() {
  local heading=$1 file=$2; shift 2
  local f
  for f in "$@"; do cat "$f/$file"; done |
    awk -v h="$heading" '
      $1 == h { inside = 1; next }
      inside && $2 ~ /^[0-9]+$/ { t[$1] += $3; next }
      { inside = 0 }
      END { for (n in t) printf "%s %.3f\n", n, t[n] }' | sort -k2,2nr | sed -n '1,5p' | cut -d' ' -f1 | sort
}

# Every summary row agrees with the report files of <folders>, and the
# summary shows the largest five of each table.
check_summary() {
  local heading file name count total
  for pair in "Kernel device_timing.txt" "Function host_timing.txt"; do
    read -r heading file <<<"$pair"
    while read -r name count total; do
      [ "$(report_row "$heading" "$name" "$file" "$@")" = "$count $total" ] ||
        awk -v a="$(report_row "$heading" "$name" "$file" "$@" | cut -d' ' -f2)" -v b="$total" \
          -v c="$(report_row "$heading" "$name" "$file" "$@" | cut -d' ' -f1)" -v d="$count" \
          'BEGIN { exit !(c == d && a - b < 0.002 && b - a < 0.002) }' ||
        fail "summary row $name $count $total, reports: $(report_row "$heading" "$name" "$file" "$@")"
    done < <(summary_rows "$heading")
    [ "$(summary_rows "$heading" | cut -d' ' -f1 | sort)" = "$(report_top "$heading" "$file" "$@")" ] ||
      fail "the summary's $heading rows are not the top five of the reports"
  done
}

# The one folder the launcher listed, which must exist.
listed_folders() { awk '/^kxprof: [0-9]+ profiled process/ { inside = 1; next } inside && /^  \// { print $1; next } { inside = 0 }' err; }

case $case in
saxpy_default)
  # No options: the output folder kxprof-<pid> in the current folder, one
  # process folder with every report the defaults give.
  launch "$saxpy" 10000
  [ "$status" -eq 0 ] || fail "status $status"
  grep -q 'result:   all correct' out || fail "saxpy's own output is not on standard output"
  folders=$(listed_folders)
  [ "$(wc -l <<<"$folders")" -eq 1 ] || fail "one folder expected"
  case $folders in "$work"/kxprof-*/saxpy-*) ;; *) fail "folder $folders" ;; esac
  for f in host_timing.txt device_timing.txt leaks.txt report.html trace.pftrace; do [ -s "$folders/$f" ] || fail "no $f"; done
  [ "$(summary_rows Kernel)" = "saxpy $(report_row Kernel saxpy device_timing.txt "$folders")" ] || fail "saxpy row"
  check_summary "$folders"
  ;;
multi_kernel_options)
  # Chosen options: a named output folder, the timeline and host timing off,
  # the call log on; the kernel counts are the program's.
  launch -o "$work/chosen/run" --no-timeline --host-timing=0 --call-log "$program" 3 5
  [ "$status" -eq 0 ] || fail "status $status"
  folders=$(listed_folders)
  case $folders in "$work"/chosen/run/launched_program-*) ;; *) fail "folder $folders" ;; esac
  [ -s "$folders/device_timing.txt" ] && [ ! -e "$folders/host_timing.txt" ] && [ ! -e "$folders/trace.pftrace" ] &&
    [ ! -e "$folders/timeline.json" ] ||
    fail "reports: $(ls "$folders")"
  [ "$(report_row Kernel fill device_timing.txt "$folders" | cut -d' ' -f1)" = 3 ] || fail "fill count"
  [ "$(report_row Kernel add_one device_timing.txt "$folders" | cut -d' ' -f1)" = 5 ] || fail "add_one count"
  [ "$(grep -c ' clEnqueueNDRangeKernel(' "$folders/calls.txt")" -ge 8 ] || fail "no call log lines"
  [ "$(summary_rows Function)" = "" ] || fail "function rows without host timing"
  check_summary "$folders"
  ;;
exit_status)
  # The program's status, a signal as a shell reports it, and the launcher's own.
  for expected in "3:0 0 --exit 3" "134:0 0 --signal 6" "0:1 1 --exit 0"; do
    # shellcheck disable=SC2086
    launch -o "$work/status" "$program" ${expected#*:}
    [ "$status" -eq "${expected%%:*}" ] || fail "'${expected#*:}': status $status"
  done
  launch -o "$work/status" "$program" 0 0 --signal 6
  grep -q 'ended by signal 6' err || fail "the signal is not named"
  launch -o "$work/status" "$program" 0 0 --exit 1
  [ "$status" -eq 1 ] || fail "a failing program's status $status"
  launch -o "$work/status" "$work/no such program"
  [ "$status" -eq 127 ] || fail "a missing program: $status"
  touch "$work/not_executable"
  launch -o "$work/status" "$work/not_executable"
  [ "$status" -eq 126 ] || fail "a file that cannot run: $status"
  launch --no-such-option "$program" 0 0
  [ "$status" -eq 2 ] || fail "an unknown option: $status"
  launch --host-timing=2 "$program" 0 0
  [ "$status" -eq 2 ] || fail "a control's bad value: $status"
  ;;
second_process)
  # The program starts itself again: each process has its own folder, and
  # the summary adds both up.
  launch -o "$work/run" "$program" 2 1 --spawn
  [ "$status" -eq 0 ] || fail "status $status"
  grep -q '^kxprof: 2 profiled processes' err || fail "two processes expected"
  first=$(ls -d "$work"/run/launched_program-*) second=$(ls -d "$work"/run/second_program-*) ||
    fail "folders: $(ls "$work/run")"
  [ "$(report_row Kernel fill device_timing.txt "$first" | cut -d' ' -f1)" = 2 ] || fail "first fill count"
  [ "$(report_row Kernel fill device_timing.txt "$second" | cut -d' ' -f1)" = 1 ] || fail "second fill count"
  [ "$(summary_rows Kernel | awk '$1 == "fill" { print $2 }')" = 3 ] || fail "the summary's fill count"
  check_summary "$first" "$second"
  ;;
user_environment)
  # The user's LD_LIBRARY_PATH leads to the system loader and their property
  # list turns the profiler off, sends its reports elsewhere and traces
  # driver calls: the program still runs on this stack, profiled into the
  # launcher's folder, the trace as the user asked, and both lists are kept.
  system_loader=$(ldconfig -p | awk '/libOpenCL.so.1 .*x86-64|libOpenCL.so.1 .*AArch64/ { print $NF; exit }')
  [ -n "$system_loader" ] || fail "no system loader"
  mkdir "$work/loader" && ln -s "$system_loader" "$work/loader/libOpenCL.so.1"
  export LD_LIBRARY_PATH=$work/loader
  export OPENCLWRAPPER_PROPERTIES=debug.cl.profiler=0,debug.cl.profiler.output_dir=$work/elsewhere,debug.dvk.trace_driver_calls=1,debug.atrace.tags.enableflags=2
  export OPENCLWRAPPER_TRACE_MARKER=$work/user.trace VIREON_PROFILER_ENABLE_OPENCL=-1
  # Without the launcher this environment runs the system loader, unprofiled.
  "$program" 1 0 >/dev/null 2>&1
  [ ! -e "$work/elsewhere" ] && [ ! -s "$work/user.trace" ] || fail "the control run was profiled or traced"
  launch -o "$work/run" "$program" 1 1
  [ "$status" -eq 0 ] || fail "status $status"
  [ -n "$(listed_folders)" ] && [ -s "$(listed_folders)/device_timing.txt" ] || fail "not profiled"
  [ ! -e "$work/elsewhere" ] || fail "the user's output_dir won"
  grep -q "B|[0-9]*|clEnqueueNDRangeKernel" "$work/user.trace" || fail "the user's tracing was lost"
  launch -o "$work/run" env
  [ "$status" -eq 0 ] || fail "env: status $status"
  grep -q "^LD_LIBRARY_PATH=/[^:]*:$work/loader\$" out || fail "LD_LIBRARY_PATH: $(grep LD_LIBRARY_PATH out)"
  grep -q "^OPENCLWRAPPER_PROPERTIES=debug.egl.profiler=1,debug.cl.profiler=1,.*,$OPENCLWRAPPER_PROPERTIES\$" out ||
    fail "OPENCLWRAPPER_PROPERTIES: $(grep OPENCLWRAPPER_PROPERTIES out)"
  ! grep -q '^VIREON_PROFILER_ENABLE_OPENCL=' out || fail "VIREON_PROFILER_ENABLE_OPENCL kept"
  grep -q 'no profiled process wrote reports' err || fail "env made no OpenCL call"
  ;;
options_from_controls)
  # Every control of the list is an option that sets its property; the
  # launcher's own options set theirs.
  help=$("$kxprof" --help)
  while read -r name type; do
    option=--${name//_/-}
    case $type in BOOL) value=1 ;; INT) value=7 ;; *) value=abc ;; esac
    [ "$name" = output_parent ] && continue
    launch -o "$work/run" "$option=$value" env
    grep -q "^OPENCLWRAPPER_PROPERTIES=.*,debug.cl.profiler.$name=$value\(,\|\$\)" out || fail "$option"
    if [ "$type" = BOOL ]; then
      launch -o "$work/run" "--no-${option#--}" env
      grep -q "^OPENCLWRAPPER_PROPERTIES=.*,debug.cl.profiler.$name=0\(,\|\$\)" out || fail "--no-${option#--}"
    fi
    grep -q -- "^       $option" <<<"$help" || fail "$option is not in --help"
  done < <(sed -n 's/^PROFILER_CONTROL(\([a-z_]*\), *\([A-Z]*\),.*/\1 \2/p' "$controls")
  launch --output=run --window --trace=t.trace env
  grep -q "^OPENCLWRAPPER_PROPERTIES=.*debug.cl.profiler.output_parent=$work/run,debug.cl.profiler.output_dir=," out ||
    fail "--output"
  grep -q "^OPENCLWRAPPER_PROPERTIES=.*debug.cl.profiler.start_paused=1,debug.cl.profiler.window_signal=12," out ||
    fail "--window"
  grep -q "^OPENCLWRAPPER_TRACE_MARKER=$work/t.trace\$" out || fail "--trace"
  launch -o "$work/run" --window=USR1 env
  grep -q "debug.cl.profiler.window_signal=10" out || fail "--window=USR1"
  long=$work/$(printf 'x%.0s' {1..80})
  launch -o "$long" env
  [ "$status" -eq 1 ] && grep -q 'too long' err || fail "a folder too long for the setting: $status"
  ;;
trace)
  # --trace: driver calls into the file named, in the systrace text format.
  launch -o "$work/run" --trace calls.trace "$saxpy" 1000
  [ "$status" -eq 0 ] || fail "status $status"
  grep -q '^# tracer: nop' <<<"$(head -1 calls.trace)" || fail "no header"
  grep -q 'tracing_mark_write: B|[0-9]*|clEnqueueNDRangeKernel$' calls.trace || fail "no launch section"
  ;;
compare)
  # Two real runs compared: counts and totals as the reports hold them, the
  # ratio of the means from the same figures.
  launch -o "$work/before" "$program" 2 1
  launch -o "$work/after" "$program" 4 1
  before=$(ls -d "$work"/before/launched_program-*) after=$(ls -d "$work"/after/launched_program-*)
  "$kxprof" --compare "$work/before" "$after" >out 2>err || fail "compare: $?"
  read -r count_a total_a <<<"$(report_row Kernel fill device_timing.txt "$before")"
  read -r count_b total_b <<<"$(report_row Kernel fill device_timing.txt "$after")"
  row=$(awk '$1 == "fill"' out)
  [ -n "$row" ] || fail "no fill row"
  read -r _ ca cb ma mb ta tb ratio <<<"$row"
  [ "$ca $cb" = "2 4" ] && [ "$ca $cb $ta $tb" = "$count_a $count_b $total_a $total_b" ] ||
    fail "fill row '$row', reports $count_a $total_a / $count_b $total_b"
  awk -v r="$ratio" -v a="$total_a" -v b="$total_b" -v ma="$ma" -v mb="$mb" \
    'BEGIN { e = (b / 4) / (a / 2); d = r - e; if (d < 0) d = -d; exit !(d < 0.002 * e + 0.001 && ma > 0 && mb > 0) }' ||
    fail "ratio $ratio of $total_a/2 and $total_b/4"
  grep -q '^clEnqueueNDRangeKernel *3 *5 ' out || fail "function row: $(grep clEnqueueNDRangeKernel out)"
  mkdir "$work/empty"
  status=0; "$kxprof" --compare "$work/empty" "$after" >out 2>err || status=$?
  [ "$status" -eq 1 ] && grep -q 'no reports in' err || fail "an empty folder compared: $status"
  ;;
*) fail "unknown case $case" ;;
esac
echo "PASS: $case"
