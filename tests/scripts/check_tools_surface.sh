#!/usr/bin/env bash
# The reference tools library exports exactly what the front library looks
# up in it: mclToolsInit, mclToolsRelease, the enabling getter and a shim
# for every API function but clDataExtensionMERO, which has none.
# usage: check_tools_surface.sh <nm> <tools library> <expected_api.txt>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
export LC_ALL=C
nm=$1 lib=$2 facts=$3

expected=$(
  awk '$1 == "slot" { print $3 }' "$facts" | grep -vx clDataExtensionMERO | sed 's/^/mCLShimAPI_/'
  printf '%s\n' mclToolsInit mclToolsRelease m3dToolsDrvGetEnvironmentVariable
)
expected=$(sort <<<"$expected")
actual=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
if [ "$expected" != "$actual" ]; then
  difference=$(diff <(echo "$expected") <(echo "$actual")) || true
  head -20 <<<"$difference"
  exit 1
fi
echo "$(wc -l <<<"$actual") symbols exported, as expected"
