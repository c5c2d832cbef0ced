#!/usr/bin/env bash
# The launcher on real programs over PoCL, one case per run (see the cases
# at the end): its folders, its summary against the report files, its exit
# status, the user's environment kept, its options against the controls
# list, and the comparison of two runs.
# usage: check_launcher.sh <case> <kxprof> <saxpy> <launched_program> <profiler_controls.def>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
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

# The folders the launcher listed ("  <folder>: <the files it holds>") in
# its standard error (err, or the file given).
listed_folders() {
  awk '/^kxprof: ([0-9]+ profiled process|the run.s processes wrote)/ { inside = 1; next }
       inside && /^  \// { sub(/^  /, ""); sub(/: [^:]*$/, ""); print; next } { inside = 0 }' "${1:-err}"
}
# What the launcher listed in folder <folder>.
listed_files() { awk -v f="  $1: " 'index($0, f) == 1 { print substr($0, length(f) + 1) }' err; }

# The property list the launcher gave env (its output in out).
given_list() { sed -n 's/^OPENCLWRAPPER_PROPERTIES=//p' out; }

# The comparison's row <name> in its table <title> (in out), its fields
# (split at runs of two blanks or more) joined by '|'.
compared_row() {
  awk -v t="$1" -v n="$2" '
    /^[^ ]/ { inside = ($0 == t); next }
    inside { k = split($0, f, /  +/); if (f[2] == n) { r = f[2]; for (i = 3; i <= k; ++i) r = r "|" f[i]; print r } }' out
}

# Checks the comparison in out against the summary.json of the folders
# given (check_comparison.py: --before FOLDER... --after FOLDER...).
check_comparison() { python3 "$(dirname "${BASH_SOURCE[0]}")/check_comparison.py" out "$@" || fail "the comparison"; }

# Writes <folder>/summary.json: a process that ran fill twice, with one
# transfer, as the profiler writes it, changed by the Python statements
# given (its object is d).
fixture_summary() {
  mkdir -p "$1"
  python3 - "$1/summary.json" "${2:-}" <<'PY'
import json, sys
timing = lambda count, total: {"count": count, "timed": count, "untimed": 0, "total_us": total}
d = {"format": 1, "run_token": "", "pid": 100, "command_line": ["./fixture"], "ended": "release",
     "run_us": 900.0, "api_us": 50.0, "device_us": 12.0, "calls": 9, "failed_calls": 0,
     "commands": 3, "commands_timed": 3, "commands_untimed": 0, "builds": 1, "failed_builds": 0,
     "objects_alive": None, "dropped": {"trace events past its size limit": 0}, "files": ["summary.json"],
     "functions": [{"name": "clEnqueueNDRangeKernel", "count": 2, "failed": 0, "total_us": 8.0, "min_us": 3.0,
                    "max_us": 5.0}],
     "kernels": [dict(timing(2, 10.0), name="fill", min_us=5.0, max_us=5.0, wait_us=1.0)],
     "commands_by_type": [dict(timing(2, 10.0), name="NDRANGE_KERNEL", min_us=5.0, max_us=5.0, wait_us=1.0)],
     "shapes": [dict(timing(2, 10.0), kernel="fill", **{"global": "1024"}, local="auto", offset="none")],
     "transfers": [dict(timing(1, 2.0), command="READ_BUFFER", range="all", bytes=4096),
                   dict(timing(1, 2.0), command="READ_BUFFER", range="4 KiB - 16 KiB", bytes=4096)],
     "queues": [{"name": "queue 1 (device)", "commands": 3, "untimed": 0, "busy_us": 12.0, "span_us": 20.0}]}
exec(sys.argv[2])
with open(sys.argv[1], "w") as f:
    f.write(json.dumps(d))
PY
}

# Waits for <file> to exist, failing after 30 s.
wait_for_file() {
  local i
  for ((i = 0; i < 3000; ++i)); do [ -e "$1" ] && return; sleep 0.01; done
  fail "no $1 within 30 s"
}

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
  system_loader=$(ldconfig -p | whole | awk '/libOpenCL.so.1 .*x86-64|libOpenCL.so.1 .*AArch64/ { print $NF; exit }')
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
  # The user's entries for keys the launcher sets are left out, the others
  # kept in their order after the launcher's.
  list=$(sed -n 's/^OPENCLWRAPPER_PROPERTIES=//p' out)
  case $list in
  debug.egl.profiler=1,debug.cl.profiler=1,*,debug.dvk.trace_driver_calls=1,debug.atrace.tags.enableflags=2) ;;
  *) fail "OPENCLWRAPPER_PROPERTIES: $list" ;;
  esac
  [ "$(tr , '\n' <<<"$list" | grep -c '^debug.cl.profiler=')" -eq 1 ] && [[ $list != *elsewhere* ]] ||
    fail "the user's entries for the launcher's keys kept: $list"
  ! grep -q '^VIREON_PROFILER_ENABLE_OPENCL=' out || fail "VIREON_PROFILER_ENABLE_OPENCL kept"
  grep -q "no process of this run wrote to $work/run: env exited with status 0, and no process of it was profiled" err ||
    fail "env made no OpenCL call"
  ;;
options_from_controls)
  # Every control of the list is an option that sets its property; the
  # launcher's own options set theirs.
  help=$("$kxprof" --help)
  while read -r name type; do
    option=--${name//_/-}
    case $type in BOOL) value=1 ;; INT) value=7 ;; *) value=abc ;; esac
    [ "$name" = window_signal ] && value=12  # a signal the window can take
    # The launcher's own: -o, and its mark on its run's folders.
    [ "$name" = output_parent ] || [ "$name" = run_token ] && continue
    if [ "$name" = output_dir ]; then
      # Taken as -o is: from the current folder, and in place of -o.
      launch "$option=$value" env
      grep -q "^OPENCLWRAPPER_PROPERTIES=.*,debug.cl.profiler.$name=$work/$value\(,\|\$\)" out || fail "$option"
    else
      launch -o "$work/run" "$option=$value" env
      grep -q "^OPENCLWRAPPER_PROPERTIES=.*,debug.cl.profiler.$name=$value\(,\|\$\)" out || fail "$option"
    fi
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
  ;;
trace)
  # --trace: driver calls into the file named, in the systrace text format.
  launch -o "$work/run" --trace calls.trace "$saxpy" 1000
  [ "$status" -eq 0 ] || fail "status $status"
  grep -q '^# tracer: nop' <<<"$(head -1 calls.trace)" || fail "no header"
  grep -q 'tracing_mark_write: B|[0-9]*|clEnqueueNDRangeKernel$' calls.trace || fail "no launch section"
  ;;
compare)
  # Two real runs compared, every figure as the runs' summary.json hold
  # them (check_comparison.py), rows by the size of the change: fill runs
  # twice as often and add_one not at all, and the second run's second
  # process is added to it. Then the default's top rows, the page, an
  # empty folder.
  launch -o "$work/before" "$program" 2 1
  launch -o "$work/after" "$program" 4 0 --spawn
  before=$(ls -d "$work"/before/launched_program-*)
  after=$(ls -d "$work"/after/launched_program-*) second=$(ls -d "$work"/after/second_program-*)
  "$kxprof" --compare --all --compare-html="$work/page.html" "$work/before" "$work/after" >out 2>err ||
    fail "compare: $?"
  check_comparison --page "$work/page.html" --before "$before" --after "$after" "$second"
  grep -q "^B, after: $work/after, 2 processes, added up\$" out || fail "the runs: $(head -5 out)"
  kernels='Kernels: device execution time'
  [[ $(compared_row "$kernels" fill) == fill\|*\|2\|5\|*\|counts\ differ ]] || fail "fill: $(compared_row "$kernels" fill)"
  [[ $(compared_row "$kernels" add_one) == add_one\|*\|-\|*\|1\|-\|*\|gone ]] || fail "add_one: $(compared_row "$kernels" add_one)"
  [[ $(compared_row 'API functions: host time' clEnqueueNDRangeKernel) == *\|3\|5\|*\|counts\ differ ]] ||
    fail "clEnqueueNDRangeKernel: $(compared_row 'API functions: host time' clEnqueueNDRangeKernel)"
  [[ $(compared_row Totals 'run time (count: processes)') == *\|1\|2\|* ]] || fail "the totals' processes"
  # By default the top rows of each table, the rest counted.
  "$kxprof" --compare "$work/before" "$work/after" >out 2>err || fail "compare: $?"
  check_comparison --shown 10 --before "$before" --after "$after" "$second"
  grep -q 'not shown: kxprof --compare --all shows every row\.$' out || fail "no row left out: $(cat out)"
  mkdir "$work/empty"
  status=0; "$kxprof" --compare "$work/empty" "$after" >out 2>err || status=$?
  [ "$status" -eq 1 ] && grep -q 'no reports in' err || fail "an empty folder compared: $status"
  ;;
compare_sizes)
  # saxpy at two sizes: the same kernel launched as often, so no count is
  # said to differ, but its shape and the transfers' size ranges are new
  # in one run and gone from the other.
  launch -o "$work/small" "$saxpy" 1000
  launch -o "$work/large" "$saxpy" 300000
  small=$(ls -d "$work"/small/saxpy-*) large=$(ls -d "$work"/large/saxpy-*)
  "$kxprof" --compare --all "$small" "$large" >out 2>err || fail "compare: $?"
  check_comparison --before "$small" --after "$large"
  [[ $(compared_row 'Kernels: device execution time' saxpy) == saxpy\|*\|1\|1\|*[0-9] ]] ||
    fail "saxpy: $(compared_row 'Kernels: device execution time' saxpy)"
  shapes=$(sed -n '/^Dispatch shapes/,/^$/p' out) sizes=$(sed -n '/^Transfers by size/,/^$/p' out)
  grep -q '^  saxpy 1000 / .*  gone$' <<<"$shapes" && grep -q '^  saxpy 300000 / .*  new$' <<<"$shapes" ||
    fail "shapes: $shapes"
  grep -q '  new$' <<<"$sizes" && grep -q '  gone$' <<<"$sizes" || fail "size ranges: $sizes"
  ;;
options_table)
  # Options as people spell them: each row is the entry the options before
  # the program (env) must give the property list, once, or "usage" for a
  # usage error.
  rtmin=$(python3 -c 'import signal; print(int(signal.SIGRTMIN))')
  rtmax=$(python3 -c 'import signal; print(int(signal.SIGRTMAX))')
  p=debug.cl.profiler
  while read -r expected options; do
    [ -n "$expected" ] || continue
    read -ra args <<<"$options"
    launch "${args[@]}" env
    if [ "$expected" = usage ]; then
      [ "$status" -eq 2 ] && grep -q '^kxprof: see kxprof --help$' err || fail "'$options': status $status"
      continue
    fi
    [ "$status" -eq 0 ] || fail "'$options': status $status"
    [ "$(given_list | tr , '\n' | grep -c "^${expected%%=*}=")" -eq 1 ] &&
      given_list | tr , '\n' | whole | grep -qxF "$expected" || fail "'$options': $(given_list)"
  done <<ROWS
$p.output_parent=$work/o1 -o $work/o1
$p.output_parent=$work/o2 -o$work/o2
$p.output_parent=$work/o3 --output=$work/o3
$p.output_parent=$work/o4 --output $work/o4
$p.output_parent=$work/o5 --output-p=$work/o5
$p.call_log=1 --call-log
$p.call_log=1 --call-log=yes
$p.call_log=1 --call-log=TRUE
$p.call_log=1 --call-log=on
$p.call_log=0 --call-log=no
$p.call_log=0 --call-log=false
$p.call_log=0 --call-log=OFF
$p.call_log=0 --call-log=0
$p.call_log=1 --call-log=1
$p.call_log=1 --call-log=Yes
$p.host_timing=0 --host-timing=No
$p.leaks=1 --leaks=True
$p.call_log=0 --no-call-log
$p.call_log=0 --call-log --no-call-log
$p.call_log_flush=1 --call-log-f
$p.log_file=1 --quiet
$p.log_file=1 -q
$p.log_file=1 --qu
$p.log_file=1 --log-file=yes
$p.log_file=0 --quiet --no-log-file
$p.log_file=1 --no-log-file --quiet
$p.device_timing=0 --device-t=off
$p.timeline_events=7 --timeline-events 7
$p.timeline_events=7 --timeline-e=7
$p.window_signal=12 --window-signal=USR2
$p.window_signal=10 --window-signal=SIGUSR1
$p.window_signal=$((rtmin + 1)) --window-signal=RTMIN+1
$p.window_signal=$((rtmax - 1)) --window-signal=sigrtmax-1
$p.window_signal=0 --window-signal=0
$p.window_signal=$rtmin --window=RTMIN
$p.start_paused=1 --window=RTMIN
$p.window_signal=12 --window
usage --call
usage --quiet=yes
usage --call-log=maybe
usage --call-log=y
usage --call-log=2
usage --call-log=yes,
usage --host-timing=
usage --window-signal=KILL
usage --window-signal=RTMIN+99
usage --window=SEGV
usage --report-interval=-1
usage --timeline-events=12k
usage --run-token=mine
usage --no-timeline-events
usage --frobnicate
usage -o $work/a --output-dir=$work/b
ROWS
  launch --version
  [ "$status" -eq 0 ] && grep -q '^kxprof (openclwrapper) [0-9]' out || fail "--version: $status $(cat out)"
  # The program's options are its own, after the first operand or "--".
  for separator in "" "--"; do
    # shellcheck disable=SC2016,SC2086  # expanded by the inner shell; an empty separator is none
    launch -o "$work/o" $separator bash -c 'echo "$@"; echo "$OPENCLWRAPPER_PROPERTIES"' x --call-log -o y
    [ "$status" -eq 0 ] && [ "$(head -1 out)" = "--call-log -o y" ] && ! grep -q call_log out ||
      fail "the program's options taken ('$separator'): $(cat out)"
  done
  ;;
output_dir)
  # --output-dir: every process's reports in the one folder, which the
  # summary covers, and no folder of the launcher's own beside it.
  launch --output-dir="$work/one" "$program" 2 1 --spawn
  [ "$status" -eq 0 ] || fail "status $status"
  [ "$(listed_folders)" = "$work/one" ] || fail "listed: $(listed_folders)"
  [[ $(listed_files "$work/one") == host_timing.txt,\ device_timing.txt,* ]] || fail "files: $(listed_files "$work/one")"
  [ -z "$(compgen -G "$work/kxprof-*")" ] || fail "an unused folder made: $(ls "$work")"
  [ -n "$(summary_rows Kernel)" ] || fail "no kernels in the summary"
  check_summary "$work/one"
  ;;
nothing_written)
  # Where no process writes, the launcher says what happened, and leaves no
  # folder it made: a program that is missing, one that makes no OpenCL
  # call, with either kind of output folder.
  launch "$work/no such program"
  [ "$status" -eq 127 ] && grep -q "^kxprof: cannot run $work/no such program: No such file or directory$" err &&
    grep -q "^kxprof: no reports: $work/no such program did not run$" err || fail "missing: $status"
  [ -z "$(compgen -G "$work/kxprof-*")" ] || fail "a folder left for a missing program"
  launch -o "$work/new/deeper" "$work/no such program"
  [ "$status" -eq 127 ] && [ ! -e "$work/new" ] || fail "folders left for a missing program: $status"
  for option in -o --output-dir; do
    launch "$option" "$work/new/run" env
    [ "$status" -eq 0 ] || fail "$option: status $status"
    grep -q "^kxprof: no process of this run wrote to $work/new/run: env exited with status 0, and no process of it was profiled" err ||
      fail "$option: the message"
    [ ! -e "$work/new" ] || fail "$option: folders left: $(ls -R "$work/new")"
  done
  mkdir "$work/kept"
  launch -o "$work/kept" env
  [ -d "$work/kept" ] || fail "a folder the launcher did not make was removed"
  ;;
shared_output)
  # Two runs on one output folder at once: each summary covers its own
  # run's processes, A's while B ran from start to end within A.
  "$kxprof" -o "$work/shared" "$program" 1 0 --wait-file "$work/go" >out_a 2>err_a &
  a=$!
  wait_for_file "$work/go.ready"
  launch -o "$work/shared" "$program" 2 0
  b_folders=$(listed_folders)
  touch "$work/go"
  status_a=0
  wait "$a" || status_a=$?
  a_folders=$(listed_folders err_a)
  [ "$status" -eq 0 ] && [ "$status_a" -eq 0 ] || fail "statuses $status_a and $status"
  [ "$(wc -l <<<"$a_folders")" -eq 1 ] && [ "$(wc -l <<<"$b_folders")" -eq 1 ] && [ "$a_folders" != "$b_folders" ] ||
    fail "A listed '$a_folders', B listed '$b_folders'"
  [ "$(report_row Kernel fill device_timing.txt "$a_folders" | cut -d' ' -f1)" = 1 ] &&
    [ "$(report_row Kernel fill device_timing.txt "$b_folders" | cut -d' ' -f1)" = 2 ] || fail "the folders' counts"
  grep -q '^kxprof: 1 profiled process,' err_a &&
    [ "$(summary_rows Kernel)" = "fill $(report_row Kernel fill device_timing.txt "$b_folders")" ] ||
    fail "a summary took the other run's"
  ;;
compare_hostile)
  # What a run's folder may hold in place of a summary: each case makes
  # folder A (its process folder $w/p), compared with a real run; the
  # comparison exits 1 with a line naming the file and the fault, prints
  # no comparison and never waits (a FIFO) or reads without bound.
  launch -o "$work/real" "$program" 2 1
  real=$(ls -d "$work"/real/launched_program-*)
  while IFS='|' read -r name make expected; do
    [ -n "$name" ] || continue
    w=$work/case-$name
    mkdir -p "$w"
    (cd "$w" && eval "$make") || fail "$name: the fixture"
    status=0
    timeout 20 "$kxprof" --compare "$w" "$real" >out 2>err || status=$?
    line=$(grep -F "$w" err)
    # shellcheck disable=SC2053 # expected may hold a '*' between two parts
    [ "$status" -eq 1 ] && [ ! -s out ] && [ "$(wc -l <err)" -eq 1 ] && [[ $line == *$expected* ]] ||
      fail "$name: status $status (124: it hung), expected a line with '$expected'"
  done <<'CASES'
empty|:|no reports in
folder linked|ln -s "$real" p|no reports in
fifo|mkdir p && mkfifo p/summary.json|p/summary.json is a FIFO
huge|mkdir p && truncate -s 1G p/summary.json|p/summary.json is 1073741824 bytes
linked|mkdir p && ln -s "$real/summary.json" p/summary.json|p/summary.json is a symbolic link
missing|mkdir p && cp "$real/host_timing.txt" p/|p/summary.json*missing
not JSON|mkdir p && printf '{"format": 1,' >p/summary.json|p/summary.json*malformed
nan|fixture_summary p 'd["api_us"] = float("nan")'|p/summary.json*malformed
negative count|fixture_summary p 'd["kernels"][0]["count"] = -3'|p/summary.json*kernels
fractional count|fixture_summary p 'd["calls"] = 2.5'|p/summary.json*calls
count past 64 bits|fixture_summary p 'd["kernels"][0]["count"] = 99999999999999999999'|p/summary.json*kernels
count as text|fixture_summary p 'd["shapes"][0]["count"] = "2"'|p/summary.json*shapes
field missing|fixture_summary p 'del d["transfers"][1]["total_us"]'|p/summary.json*total_us
array not one|fixture_summary p 'd["functions"] = {}'|p/summary.json*functions
negative time|fixture_summary p 'd["device_us"] = -1.0'|p/summary.json*device_us
another format|fixture_summary p 'd["format"] = 2'|p/summary.json*format
one of two processes|fixture_summary p '' && fixture_summary q 'd["kernels"] = [7]'|q/summary.json
CASES
  for given in "$work/nowhere:: no such folder" "$real/summary.json: is not a folder"; do
    status=0; "$kxprof" --compare "${given%%:*}" "$real" >out 2>err || status=$?
    [ "$status" -eq 1 ] && [ "$(cat err)" = "kxprof: ${given%%:*}${given#*:}" ] || fail "${given%%:*}: $status"
  done
  # Either side: the after run's fault stops the comparison too.
  fixture_summary "$work/bad/p" 'd["run_us"] = "long"'
  status=0; "$kxprof" --compare "$real" "$work/bad" >out 2>err || status=$?
  [ "$status" -eq 1 ] && grep -qF "$work/bad/p/summary.json" err && grep -q run_us err || fail "after: $status"
  ;;
compare_fixtures)
  # Runs the profiler could write, from a small fixture (fixture_summary):
  # each case makes folders A and B, then the comparison is checked against
  # them (check_comparison.py) with the check given, on out (and page.html).
  while IFS='|' read -r name make_a make_b options check; do
    [ -n "$name" ] || continue
    w=$work/case-${name// /-}
    mkdir -p "$w"
    (cd "$w" && eval "$make_a" && eval "$make_b") || fail "$name: the fixtures"
    read -ra args <<<"$options"
    status=0
    (cd "$w" && timeout 20 "$kxprof" --compare "${args[@]}" --compare-html=page.html a b) >out 2>err || status=$?
    [ "$status" -eq 0 ] || fail "$name: status $status"
    shown=(--shown 10); [[ $options == *--all* ]] && shown=()
    check_comparison "${shown[@]}" --page "$w/page.html" --before "$w"/a/p* --after "$w"/b/p*
    (cd "$w" && eval "$check") || fail "$name: $check"
  done <<'CASES'
the same run|fixture_summary a/p ''|fixture_summary b/p ''||! grep -qE '  (new|gone|counts differ)$' "$work/out"
an empty run|fixture_summary a/p 'd.update(calls=0, api_us=0.0, device_us=0.0, commands=0, commands_timed=0, functions=[], kernels=[], commands_by_type=[], shapes=[], transfers=[])'|fixture_summary b/p ''||[ "$(grep -c '  new$' "$work/out")" -eq 6 ] && grep -q '^Dispatch shapes' "$work/out"
nothing in either|fixture_summary a/p 'd["shapes"] = []'|fixture_summary b/p 'd["shapes"] = []'||grep -A1 '^Dispatch shapes' "$work/out" | grep -q 'none in either run'
counts and bytes|fixture_summary a/p ''|fixture_summary b/p 'd["kernels"][0].update(count=3, timed=3); d["transfers"][0]["bytes"] = 8192'||grep -q '  counts differ$' "$work/out" && grep -q '  bytes differ$' "$work/out"
untimed|fixture_summary a/p ''|fixture_summary b/p 'd["kernels"][0].update(count=2, timed=1, untimed=1)'||grep -q '^  fill .*  counts differ$' "$work/out"
processes added up|fixture_summary a/p1 '' && fixture_summary a/p2 'd["pid"] = 101'|fixture_summary b/p ''|--all|grep -q '^A, before: a, 2 processes, added up$' "$work/out"
many rows|fixture_summary a/p ''|fixture_summary b/p 'd["kernels"] += [dict(d["kernels"][0], name=f"k{i}", total_us=float(i)) for i in range(14)]'||grep -q '^  \.\.\. 5 more rows of smaller change not shown$' "$work/out" && grep -q '^5 rows not shown' "$work/out"
many rows, all|fixture_summary a/p ''|fixture_summary b/p 'd["kernels"] += [dict(d["kernels"][0], name=f"k{i}", total_us=float(i)) for i in range(14)]'|--all|! grep -q 'not shown' "$work/out"
names escaped|fixture_summary a/p ''|fixture_summary b/p 'd["kernels"][0]["name"] = "fill<x>\x1b[2J&\"x"; d["command_line"] = ["./a", "<y>"]'||! grep -q $'\x1b' "$work/out" page.html && ! grep -q '<[xy]>' page.html && grep -qF '  fill<x>\x1b[2J&"x  ' "$work/out" && grep -qF '&lt;x&gt;␛[2J&amp;&quot;x' page.html && grep -qF "./a '<y>'" "$work/out"
how it ended|fixture_summary a/p 'd["ended"] = "signal SIGTERM"'|fixture_summary b/p 'd["ended"] = "running"; d["dropped"]["trace events past its size limit"] = 7'||grep -q '(ended by signal SIGTERM: its figures stop there)$' "$work/out" && grep -q 'still running at its last report' "$work/out" && grep -q '^    left out by limits: trace events past its size limit 7$' "$work/out"
CASES
  # The page is written whole or not at all, and never through a link or
  # into a FIFO; its temporary file never stays.
  cd "$work/case-the-same-run" || fail "no folder"
  ln -s "$work/elsewhere.html" linked.html
  mkfifo fifo.html
  mkdir folder.html
  for page in linked.html:'is a symbolic link' fifo.html:'is not a regular file' folder.html:'is a folder' \
              missing/page.html:'cannot be written: No such file'; do
    status=0
    timeout 20 "$kxprof" --compare --compare-html="${page%%:*}" a b >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 1 ] && grep -qF "the page ${page%%:*} ${page#*:}" "$work/err" ||
      fail "page ${page%%:*}: status $status (124: it hung)"
  done
  [ ! -e "$work/elsewhere.html" ] && [ -z "$(find . -maxdepth 1 -name '.*' ! -name .)" ] || fail "written through a link, or left: $(ls -A)"
  # A page past the file size limit (1 KiB) is not written, the old one
  # kept; then one is.
  echo old >page.html
  status=0; (ulimit -f 1; "$kxprof" --compare --compare-html=page.html a b >"$work/out" 2>"$work/err") || status=$?
  [ "$status" -eq 1 ] && grep -qF 'the page page.html cannot be written: File too large' "$work/err" &&
    [ "$(cat page.html)" = old ] && [ -z "$(find . -maxdepth 1 -name '.*' ! -name .)" ] ||
    fail "past the size limit: status $status, $(ls -A)"
  "$kxprof" --compare --compare-html=page.html a b >/dev/null 2>&1 && grep -q '^<!DOCTYPE html>' page.html ||
    fail "an old page not replaced"
  # The comparing form's own options go with it, and before its folders.
  for options in "--all a b" "--compare-html=x.html a b" "--compare --compare-html= a b"; do
    read -ra args <<<"$options"
    status=0; "$kxprof" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] && [ ! -e x.html ] || fail "$options: status $status"
  done
  cd "$work" || fail "no folder"
  ;;
trace_refused)
  # A trace file that is a FIFO (with or without a reader) or a link is
  # refused at once, before anything is made or run.
  mkfifo "$work/t.fifo"
  ln -s "$work/elsewhere.trace" "$work/link.trace"
  for trace in "t.fifo:a FIFO that no one reads" "link.trace:a symbolic link"; do
    status=0
    timeout 20 "$kxprof" -o "$work/out-${trace%%:*}" --trace="$work/${trace%%:*}" touch "$work/ran" >out 2>err ||
      status=$?
    [ "$status" -eq 1 ] && grep -qF "the trace file $work/${trace%%:*} is ${trace#*:}: refused" err ||
      fail "${trace%%:*}: status $status (124: it hung)"
    [ ! -e "$work/ran" ] && [ ! -e "$work/out-${trace%%:*}" ] && [ ! -e "$work/elsewhere.trace" ] ||
      fail "${trace%%:*}: run or made: $(ls "$work")"
  done
  exec 3<>"$work/t.fifo"  # a reader: still not a file the marker writes to
  status=0
  timeout 20 "$kxprof" -o "$work/reports" --trace="$work/t.fifo" touch "$work/ran" >out 2>err || status=$?
  exec 3<&-
  [ "$status" -eq 1 ] && grep -qF "the trace file $work/t.fifo is a FIFO: refused" err || fail "a read FIFO: $status"
  ;;
output_refused)
  # An output folder that is a file, a FIFO or lies under a file is refused
  # before anything is made or run.
  touch "$work/file"
  mkfifo "$work/fifo"
  : >out
  : >err
  before=$(find "$work" | sort)
  for folder in "$work/file" "$work/fifo" "$work/file/sub/deeper"; do
    for option in -o --output-dir; do
      launch "$option" "$folder" touch "$work/ran"
      [ "$status" -eq 1 ] && grep -qF "kxprof: the output folder $folder cannot be used: " err ||
        fail "$option $folder: status $status"
    done
  done
  [ "$(find "$work" | sort)" = "$before" ] || fail "made or run: $(find "$work")"
  ;;
long_output)
  # Any path the file system takes: one longer than the setting holds, with
  # a comma, reaches the profiler through a private link, and everything
  # names the real path; the link is gone at the end.
  deep=$work/$(printf 'd%.0s' {1..120})/a,b/$(printf 'e%.0s' {1..120})
  export TMPDIR=$work/tmp
  mkdir -m 700 "$TMPDIR"
  launch -o "$deep" "$program" 1 1
  [ "$status" -eq 0 ] || fail "status $status"
  folder=$(listed_folders)
  [[ $folder == "$deep"/launched_program-* ]] && [ -s "$folder/device_timing.txt" ] || fail "folder $folder"
  grep -qF "reports written to $folder: " err || fail "the profiler named another folder"
  grep -qF "runs as pid $(basename "$folder" | sed 's/.*-//'); reports in $deep/<process>-<pid>" err ||
    fail "the start line named another folder or pid"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "left in TMPDIR: $(ls -A "$TMPDIR")"
  # What the program is given: a short link, in a folder of the launcher's
  # alone, to the real folder.
  # shellcheck disable=SC2016  # expanded by the inner shell
  launch -o "$deep" bash -c 'p=${OPENCLWRAPPER_PROPERTIES#*output_parent=}; p=${p%%,*}; echo "$p"; readlink -f "$p"; stat -c %a "${p%/*}"'
  { read -r link; read -r target; read -r mode; } <out
  [ "${#link}" -le 90 ] && [[ $link == "$TMPDIR"/* ]] && [ "$target" = "$deep" ] && [ "$mode" = 700 ] ||
    fail "the program was given $link to $target (mode $mode)"
  launch --output-dir="$deep/one" "$program" 1 0
  [ "$status" -eq 0 ] && [ "$(listed_folders)" = "$deep/one" ] && [ -s "$deep/one/device_timing.txt" ] ||
    fail "--output-dir: $status, $(listed_folders)"
  ;;
crash_call_log)
  # A crash hunted with the call log: its folder holds what is written as
  # the run goes, calls.txt and the trace, and is listed with them.
  launch -o "$work/run" --call-log --call-log-flush "$program" 2 1 --signal 11
  [ "$status" -eq 139 ] || fail "status $status"
  folder=$(listed_folders)
  [[ $folder == "$work"/run/launched_program-* ]] && [ "$(listed_files "$folder")" = "trace.pftrace, calls.txt" ] ||
    fail "listed '$folder': $(listed_files "$folder")"
  [ "$(grep -c ' clEnqueueNDRangeKernel(' "$folder/calls.txt")" -eq 3 ] || fail "calls.txt"
  ;;
crash_message)
  # After a crash the launcher says what is known: the signal, and what a
  # crash loses, with and without periodic reports; after a stop signal
  # the profiler handles, nothing is lost.
  launch -o "$work/run" "$program" 2 1 --signal 11
  [ "$status" -eq 139 ] || fail "status $status"
  grep -q "^kxprof: .* ended by SIGSEGV, which the profiler does not handle[,:] .* every report but calls.txt and the trace" err &&
    ! grep -q 'OpenCL call' err || fail "the crash's message"
  launch -o "$work/run" --report-interval=60 "$program" 2 1 --signal 6
  grep -q "ended by SIGABRT, which the profiler does not handle[,:] .* what came after the last of the rewrites made every 60 s" err ||
    fail "the message with periodic reports"
  "$kxprof" -o "$work/run" "$program" 1 0 --wait-file "$work/go" >out 2>err &
  wait_for_file "$work/go.ready"
  kill -TERM $!  # passed on to the program, whose profiler writes the reports
  status=0
  wait $! || status=$?
  [ "$status" -eq 143 ] && [ -n "$(listed_folders)" ] && ! grep -q 'does not handle' err || fail "after SIGTERM"
  ;;
property_list)
  # The user's list: the entries for keys the launcher sets are left out; a
  # key given twice is said once, on the launcher's own line, and the first
  # entry is the one that counts.
  p=debug.cl.profiler
  export OPENCLWRAPPER_PROPERTIES=$p.timeline=0,$p.timeline=1,$p.call_log=0,$p.leaks=0,$p.leaks=1,$p.leaks=1,other.key=x
  launch -o "$work/run" --call-log env
  [ "$status" -eq 0 ] || fail "status $status"
  list=$(given_list)
  [ "$(tr , '\n' <<<"$list" | grep -c "^$p.call_log=")" -eq 1 ] && [[ $list == *,$p.call_log=1,* ]] ||
    fail "call_log: $list"
  [[ $list == *,$p.timeline=0,$p.timeline=1,$p.leaks=0,$p.leaks=1,$p.leaks=1,other.key=x ]] || fail "kept: $list"
  [ "$(grep -c 'more than once' err)" -eq 2 ] &&
    grep -q "^kxprof: OPENCLWRAPPER_PROPERTIES gives $p.timeline more than once: the first, $p.timeline=0, counts" err &&
    grep -q "^kxprof: OPENCLWRAPPER_PROPERTIES gives $p.leaks more than once: the first, $p.leaks=0, counts" err ||
    fail "the warnings"
  launch -o "$work/run" "$program" 1 0
  folder=$(listed_folders)
  [ -s "$folder/host_timing.txt" ] && [ ! -e "$folder/timeline.json" ] && [ ! -e "$folder/leaks.txt" ] ||
    fail "the first entries did not count: $(ls "$folder")"
  [ "$(grep -c 'more than once' err)" -eq 2 ] || fail "a warning from elsewhere: $(grep 'more than once' err)"
  ;;
many_processes)
  # A program that starts profiled processes: index.html has a row per
  # process as its summary.json says (hostile command lines escaped, one
  # that crashed before its reports said so), the text summary the totals
  # over all and the busiest few (their order by device time, which the
  # machine's load decides, is checked against the summaries); the
  # launcher's own child ended as it saw.
  # A link planted at index.html is replaced, never followed.
  mkdir "$work/many" && echo "the victim's data" >"$work/victim" && ln -s "$work/victim" "$work/many/index.html"
  # shellcheck disable=SC2016  # expanded by the inner shell
  launch -o "$work/many" bash -c '
    "$0" 2 1 --spawn
    (exec -a "ev<i>l&\"q\" x" "$0" 1 40 "<script>alert(1)</script>" "$(printf "\033[31mred\001")" "a&amp;b")
    "$0" 0 1 --exit 3
    "$0" 1 0 --signal 11
    "$0" 3 0
    "$0" 1 1
    exit 4' "$program"
  [ "$status" -eq 4 ] || fail "status $status"
  [ "$(find "$work/many" -mindepth 1 -maxdepth 1 -type d | wc -l)" -eq 7 ] || fail "folders: $(ls "$work/many")"
  [ "$(cat "$work/victim")" = "the victim's data" ] && [ -f "$work/many/index.html" ] && [ ! -L "$work/many/index.html" ] &&
    [ -z "$(find "$work/many" -maxdepth 1 -name '.index.html.*')" ] || fail "index.html written through the link"
  python3 "$(dirname "${BASH_SOURCE[0]}")/check_process_index.py" "$work/many" err "exit status 4" ||
    fail "index.html or the summary"
  grep -q '^kxprof: ran bash -c .*: exit status 4$' err && grep -q '1 process wrote no summary' err ||
    fail "the summary's head"
  ! grep -q "$(printf '\033')" err || fail "a control character reached the terminal"
  # The hostile command line, where it is among the busiest shown, with its
  # control characters escaped (and always so below, as the run's own).
  hostile=$(find "$work/many" -mindepth 1 -maxdepth 1 -type d -name 'ev*')
  if grep -qF "  $hostile: " err; then
    grep -qF '\x1b[31mred\x01' err || fail "the escaped argument is not shown"
  fi
  [ "$(summary_rows Kernel | awk '$1 == "fill" { print $2 }')" = 8 ] || fail "the summary's fill count"
  # The launcher's own child, profiled: its row says its status.
  launch -o "$work/child" "$program" 1 1 --spawn --exit 5
  [ "$status" -eq 5 ] || fail "status $status"
  python3 "$(dirname "${BASH_SOURCE[0]}")/check_process_index.py" "$work/child" err "exit status 5" ||
    fail "index.html of the child's run"
  # One process: no index, every folder listed as before; its command line
  # as a shell would take it back, the control characters escaped.
  launch -o "$work/one" "$program" 1 1 "$(printf '\033[31mred\001')"
  [ ! -e "$work/one/index.html" ] && [ -n "$(listed_folders)" ] || fail "one process: $(ls "$work/one")"
  ! grep -q "$(printf '\033')" err || fail "a control character of the run's own reached the terminal"
  grep -qF "kxprof: ran $program 1 1 \$'\\x1b[31mred\\x01': exit status 0" err || fail "the run's own line: $(head -3 err)"
  ;;
quiet)
  # --quiet: every line of the stack's log, the OpenCL library's (through
  # the services library) and the profiler's, goes to log.txt in the
  # process's report folder, and the program's standard error holds none;
  # kxprof's own lines stay on its standard error. The line of a refused
  # control comes before the folder exists, so it waits and comes first.
  # The same run without --quiet shows that each of these lines is made.
  stack_line='^[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} +[0-9]+ +[0-9]+ [FEWIDV] [^ ]+: '
  export OPENCLWRAPPER_PROPERTIES=debug.cl.profiler.timeline_events=12k
  run_args=("$program" 1 1 --failing-call --stack-line "a line of the stack" --spawn)
  expected_lines=("timeline_events=12k is not a number" "clReleaseMemObject" "launched_program:[0-9]+ a line of the stack"
                  "reports written to ")
  launch -o "$work/loud" "${run_args[@]}"
  [ "$status" -eq 0 ] || fail "without --quiet: status $status"
  for line in "${expected_lines[@]}"; do grep -Eq "$stack_line.*$line" err || fail "no line '$line' without --quiet"; done
  launch -o "$work/run" --quiet "${run_args[@]}"
  [ "$status" -eq 0 ] || fail "status $status"
  ! grep -Eq "$stack_line|Vireon" err || fail "stack lines on standard error: $(grep -E "$stack_line|Vireon" err)"
  grep -q '^kxprof: .* runs as pid ' err && grep -q '^kxprof: 2 profiled processes' err || fail "kxprof's own lines"
  first=$(ls -d "$work"/run/launched_program-*) second=$(ls -d "$work"/run/second_program-*) ||
    fail "folders: $(ls "$work/run")"
  for folder in "$first" "$second"; do
    log=$folder/log.txt
    [ -f "$log" ] && [ ! -L "$log" ] || fail "no $log"
    grep -qF "\"$(basename "$folder")/log.txt\"" "$work/run/index.html" || fail "log.txt not on the index"
    ! grep -Evq "$stack_line" "$log" || fail "$log holds other lines: $(grep -Ev "$stack_line" "$log")"
    [[ $(head -1 "$log") == *'timeline_events=12k is not a number'* ]] || fail "the held line is not first: $(cat "$log")"
    grep -Eq "reports written to $folder: " "$log" || fail "no closing line in $log"
  done
  for line in "${expected_lines[@]}"; do grep -Eq "$stack_line.*$line" "$first/log.txt" || fail "no '$line' in log.txt"; done
  [ "$(grep -Ec " E Vireon-UNKNOWN: launched_program:[0-9]+ a line of the stack$" "$first/log.txt")" -eq 1 ] || fail "the stack's line not once"
  # One folder for every process (--output-dir): the first process to make
  # log.txt has it, the other writes log-<pid>.txt, and says so there.
  launch --output-dir="$work/one" --quiet "${run_args[@]}"
  [ "$status" -eq 0 ] || fail "--output-dir: status $status"
  ! grep -Eq "$stack_line|Vireon" err || fail "--output-dir: stack lines on standard error"
  others=$(compgen -G "$work/one/log-*.txt") && [ "$(wc -l <<<"$others")" -eq 1 ] && [ -f "$work/one/log.txt" ] ||
    fail "--output-dir: $(ls "$work/one")"
  grep -q "$work/one/log.txt exists (left alone): this process's log is ${others##*/}" "$others" &&
    [ "$(cat "$work/one/log.txt" "$others" | grep -c 'reports written to ')" -eq 2 ] || fail "--output-dir: the logs"
  ;;
*) fail "unknown case $case" ;;
esac
echo "PASS: $case"
