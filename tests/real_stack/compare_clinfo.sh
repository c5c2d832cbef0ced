#!/usr/bin/env bash
# clinfo, an unmodified program linked against the system's OpenCL loader,
# lists the same platforms and devices with the same properties through this
# library as through the system loader. Only the loader's own section
# differs: this library is no ICD loader and does not describe itself as one.
# usage: compare_clinfo.sh <directory of libOpenCL.so.1> [runner...] <clinfo>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
library_dir=$1
shift
clinfo=("$@")
without_loader_section() { gawk '/^ICD loader properties/ { skip = 1 } !skip' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
system=$("${clinfo[@]}" 2>&1 | without_loader_section)
ours=$(LD_LIBRARY_PATH=$library_dir "${clinfo[@]}" 2>&1 | without_loader_section)
if ! grep -q 'Number of platforms *[1-9]' <<<"$system"; then echo "the system loader finds no platform"; exit 1; fi
if [ "$system" != "$ours" ]; then
  difference=$(diff <(echo "$system") <(echo "$ours")) || true
  head -40 <<<"$difference"
  exit 1
fi
echo "$(grep -c . <<<"$ours") lines of clinfo identical"
