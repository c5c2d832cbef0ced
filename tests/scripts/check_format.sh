#!/usr/bin/env bash
# Every C++ source of the tree (the library, the reference libraries, the
# platform layer, the launcher, tests, benchmarks, fuzz targets, examples)
# is as clang-format leaves it with the tree's .clang-format; the .def lists,
# whose rows stay one to a line, are not C++ files to it. On a failure, the
# first lines of each file's difference and how to mend them.
# usage: check_format.sh [clang-format]
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
formatter=${1:-clang-format}
command -v "$formatter" >/dev/null || { echo "no $formatter (bash scripts/install-deps.sh installs it)"; exit 1; }

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' '*.cc' '*.hpp')
[ ${#files[@]} -gt 0 ] || { echo "no C++ sources found: not a git work tree?"; exit 1; }
unformatted=()
for file in "${files[@]}"; do
  if ! difference=$(diff -u "$file" <("$formatter" --style=file "$file")); then
    unformatted+=("$file")
    head -20 <<<"$difference"
  fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "${#unformatted[@]} of ${#files[@]} sources are not formatted: clang-format -i ${unformatted[*]}"
  exit 1
fi
echo "all ${#files[@]} C++ sources formatted"
