#!/usr/bin/env bash
# The profiler documentation's table of controls is the one printed from their list.
# usage: check_docs_controls.sh <kx_profiler_controls_table> <profiler.md> [runner...]
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
printer=$1 page=$2
shift 2
expected=$("$@" "$printer")
actual=$(sed -n '/^<!-- profiler controls: printed by kx_profiler_controls_table -->$/,/^<!-- end of profiler controls -->$/p' "$page" | sed '1d;$d')
if [ "$expected" != "$actual" ]; then
  echo "the table of profiler controls in the documentation differs from their list; the table is:"
  echo "$expected"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(($(wc -l <<<"$actual") - 2)) controls, as listed"
