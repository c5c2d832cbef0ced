#!/usr/bin/env bash
# The README's table of profiler controls is the one printed from their list.
# usage: check_readme_controls.sh <kx_profiler_controls_table> <README.md> [runner...]
set -euo pipefail
printer=$1 readme=$2
shift 2
expected=$("$@" "$printer")
actual=$(sed -n '/^<!-- profiler controls: printed by kx_profiler_controls_table -->$/,/^<!-- end of profiler controls -->$/p' "$readme" | sed '1d;$d')
if [ "$expected" != "$actual" ]; then
  echo "the README's table of profiler controls differs from their list; the table is:"
  echo "$expected"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(($(wc -l <<<"$actual") - 2)) controls, as listed"
