#!/usr/bin/env bash
# The library exports exactly its specified surface: the public entry points,
# the driver and default tiers, the profiler control functions and the six
# binding tables and flags. Nothing of the C++ runtime, no helper.
# usage: check_exported_surface.sh <nm> <library> <expected_api.txt>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
export LC_ALL=C
nm=$1 lib=$2 facts=$3

slots=$(awk '$1 == "slot" { print $3 }' "$facts")
ml="clQueryMLInterfaceVersionsMERO clGetMLInterfaceMERO"
direct="clGetSyncObjFromCLEventMERO clEventWaitForSubmissionMERO"
expected=$(
  for n in $slots $ml $direct; do echo "$n"; echo "mCLDefaultAPI_$n"; done
  for n in $slots $ml; do echo "mCLDrvAPI_$n"; done
  printf '%s\n' mclToolsDriverInit isCLProfilingEnabled mclToolsJumpTableSelectTarget \
    g_JumpTableKX g_JumpTableDVK g_JumpTableMLB g_kxInitialized g_dvkInitialized g_mlbInitialized
)
expected=$(sort <<<"$expected")

actual=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)

status=0
if extra=$(comm -13 <(echo "$expected") <(echo "$actual")) && [ -n "$extra" ]; then
  echo "exported but not part of the surface:"; echo "$extra"; status=1
fi
if missing=$(comm -23 <(echo "$expected") <(echo "$actual")) && [ -n "$missing" ]; then
  echo "part of the surface but not exported:"; echo "$missing"; status=1
fi
echo "$(wc -l <<<"$actual") symbols exported"
exit $status
