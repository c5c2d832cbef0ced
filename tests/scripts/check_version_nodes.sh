#!/usr/bin/env bash
# Programs linked against the system's OpenCL loader import versioned names
# (clGetPlatformIDs@OPENCL_1.0 ...) and refuse to load a libOpenCL.so.1 that
# lacks them. Every name the system loader exports must carry the same version
# node here; every other export carries this project's own node.
# usage: check_version_nodes.sh <objdump> <library> <host objdump>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
export LC_ALL=C
objdump=$1 lib=$2 host_objdump=$3

reference=""
for candidate in /usr/lib/x86_64-linux-gnu/libOpenCL.so.1 /usr/lib/*-linux-gnu*/libOpenCL.so.1; do
  [ -e "$candidate" ] || continue
  # The listing is read whole before it is searched: a search that stops at
  # its first match would end objdump by SIGPIPE, a failure under pipefail.
  symbols=$("$host_objdump" -T "$candidate")
  if grep -q OPENCL_1.0 <<<"$symbols"; then
    reference=$candidate; break
  fi
done
[ -n "$reference" ] || { echo "the system OpenCL loader (ocl-icd) is not installed"; exit 1; }

# "<name> <version>" for each defined dynamic function or object.
versions() {
  "$1" -T "$2" | awk '$2 ~ /g/ && $4 != "*UND*" && $4 != "*ABS*" && NF >= 7 { v = $(NF-1); gsub(/[()]/, "", v); print $NF, v }' | sort
}
ours=$(versions "$objdump" "$lib")
theirs=$(versions "$host_objdump" "$reference")

status=0
mismatch=$(join -a 2 -e none -o 0,1.2,2.2 <(echo "$ours") <(echo "$theirs") | awk '$2 != $3')
if [ -n "$mismatch" ]; then
  echo "name, our version, system loader's version:"; echo "$mismatch"; status=1
fi
own=$(join -v 1 <(echo "$ours") <(echo "$theirs") | awk '$2 != "OPENCLWRAPPER_1.0"')
if [ -n "$own" ]; then
  echo "exports outside the system loader's names without this project's node:"; echo "$own"; status=1
fi
echo "$(wc -l <<<"$theirs") names compared with $reference"
exit $status
