#!/usr/bin/env bash
# The bench scripts' lookups (bench/checked_lookups.sh) on small reports and
# callgrind files: a figure is found by its column's name whatever columns
# are added around it, and whatever is missing (a file, a table, a row, a
# column, a summary line, a function) ends the lookup with a line saying
# what, never a 0 or an empty figure.
#   check_bench_lookups.sh <source folder>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
source "$1/bench/checked_lookups.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Today's device report, and one with a column added before Count and an
# untimed column after it (each right-aligned, as the reports write them).
cat >"$work/today.txt" <<'EOF'
Device timing by kernel (execution: start to end; wait: queued to start; microseconds)
Kernel                              Count   Exec total  Exec mean
empty                              262144   202433.490      1.007
Device timing by command type (execution: start to end; wait: queued to start; microseconds)
Command                             Count   Exec total  Exec mean
NDRangeKernel                          77   202433.490      1.007
empty                                  55   202433.490      1.007
737856 commands without device times (not complete, failed, or past the limit)
EOF
cat >"$work/added.txt" <<'EOF'
Device timing by kernel (execution: start to end; wait: queued to start; microseconds)
Kernel                              Queues      Count    Untimed   Exec total
empty                                    1    1000000     737856   202433.490
other                                    1         12          0       10.000
EOF
printf 'Host timing: 3 calls\nFunction        Calls      Total\nclFinish            3     12.000\n' >"$work/host.txt"

# Callgrind's thread file, as far as the lookups read it.
printf 'version: 1\nthread: 1\nevents: Ir\nsummary: 4567\n\nob=(1) /bin/x\nfl=(1) x.c\nfn=(1) main\n0 4567\ntotals: 4567\n' >"$work/callgrind"
printf 'version: 1\nthread: 1\nevents: Ir\n\nfn=(1) main\n0 4567\n' >"$work/no-summary"

# expect: name, wanted output ("fails" for a lookup that must end with a
# message naming what it missed), the lookup.
expect() {
  local name=$1 wanted=$2 got status=0
  shift 2
  got=$("$@" 2>"$work/stderr") || status=$?
  if [ "$wanted" = fails ]; then
    if [ "$status" -eq 0 ] || ! [ -s "$work/stderr" ]; then
      echo "FAIL $name: answered \"$got\" (status $status) where it should have failed with a message"
      failures=$((failures + 1))
      return
    fi
    echo "ok   $name: $(cat "$work/stderr")"
  elif [ "$status" -ne 0 ] || [ "$got" != "$wanted" ]; then
    echo "FAIL $name: got \"$got\" (status $status, $(cat "$work/stderr")), wanted \"$wanted\""
    failures=$((failures + 1))
  else
    echo "ok   $name: $got"
  fi
}

kernels="Device timing by kernel"
expect "count, today's table" 262144 report_cell "$work/today.txt" "$kernels" empty Count
expect "count, a column added before it" 1000000 report_cell "$work/added.txt" "$kernels" empty Count
expect "untimed column, present" 737856 report_cell "$work/added.txt" "$kernels" empty Untimed optional
expect "untimed column, absent and optional" "" report_cell "$work/today.txt" "$kernels" empty Untimed optional
expect "a row of the next table is not taken" fails report_cell "$work/today.txt" "$kernels" NDRangeKernel Count
expect "column absent" fails report_cell "$work/today.txt" "$kernels" empty Untimed
expect "row absent" fails report_cell "$work/today.txt" "$kernels" saxpy Count
expect "table absent" fails report_cell "$work/host.txt" "$kernels" empty Count
expect "a cell that is not a count" fails report_cell "$work/today.txt" "$kernels" empty "Exec total"
expect "file absent" fails report_cell "$work/none.txt" "$kernels" empty Count
expect "host calls" 3 report_cell "$work/host.txt" "Host timing:" clFinish Calls
expect "callgrind total" 4567 callgrind_total "$work/callgrind"
expect "callgrind total, no summary line" fails callgrind_total "$work/no-summary"
expect "callgrind total, no file" fails callgrind_total "$work/none"
if command -v callgrind_annotate >/dev/null; then
  expect "inclusive count" 4567 callgrind_inclusive "$work/callgrind" main
  expect "inclusive count, function absent" fails callgrind_inclusive "$work/callgrind" 'm3dtools::write_timeline('
fi

[ "$failures" -eq 0 ] || { echo "$failures lookup case(s) wrong"; exit 1; }
echo "every lookup case as wanted"
