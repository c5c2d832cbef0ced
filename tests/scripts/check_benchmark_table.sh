#!/usr/bin/env bash
# A benchmark run once with a tiny count, so that it cannot rot unseen: it
# must end within its deadline (<seconds> scaled, see test_deadline) with
# status 0, report no failed variant and
# no figure that is not a number, and print every row asked for.
#   check_benchmark_table.sh <seconds> <N:regex>... -- <command...>
# N:regex asks for at least N lines matching the extended regex.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
seconds=$(test_deadline "$1")
shift
rows=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  rows+=("$1")
  shift
done
[ $# -gt 1 ] || { echo "usage: $0 <seconds> <N:regex>... -- <command...>" >&2; exit 2; }
shift
status=0
output=$(timeout --kill-after=5 "$seconds" "$@" 2>&1) || status=$?
echo "$output"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "hang: $* was still running at its deadline, $seconds s, and was ended"; exit 1
fi
[ "$status" -eq 0 ] || { echo "ended with status $status"; exit 1; }
if grep -qi 'failed' <<<"$output" || grep -Eqw -- '-?(nan|inf)' <<<"$output"; then
  echo "a variant failed, or a figure is not a number"
  exit 1
fi
for row in "${rows[@]}"; do
  want=${row%%:*} pattern=${row#*:}
  found=$(grep -Ec -- "$pattern" <<<"$output" || true)
  [ "$found" -ge "$want" ] || { echo "expected $want line(s) matching: $pattern (found $found)"; exit 1; }
done
echo "every row printed"
