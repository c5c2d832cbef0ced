#!/usr/bin/env bash
# The Debian package, built with cpack from this build: its files (all in
# /usr/lib/openclwrapper but the launcher's link, its manual page and its
# documentation, none of them the system loader's), its architecture, its
# dependencies against what its files need, lintian, and, for the host's
# architecture, a real program run through the launcher of the unpacked
# package (dpkg -x; never installed).
# usage: check_package.sh <build dir> <architecture> <cpack> <saxpy.cpp> <C++ compiler>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
build=$1 arch=$2 cpack=$3 saxpy=$4 compiler=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/openclwrapper_*_"$arch".deb) || fail "no $arch package: $(ls "$work")"

# Its files, exactly.
expected="./usr/bin/kxprof -> ../lib/openclwrapper/bin/kxprof
./usr/lib/openclwrapper/bin/kxprof
./usr/lib/openclwrapper/lib64/libOpenCL.so.1 -> libOpenCL.so.1.0.0
./usr/lib/openclwrapper/lib64/libOpenCL.so.1.0.0
./usr/lib/openclwrapper/vendor/lib64/egl/libm3dtools_vireon.so
./usr/lib/openclwrapper/vendor/lib64/libKX.so
./usr/lib/openclwrapper/vendor/lib64/libdvk.so
./usr/share/doc/openclwrapper/changelog.gz
./usr/share/doc/openclwrapper/copyright
./usr/share/man/man1/kxprof.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort)
[ "$files" = "$expected" ] || fail "files:
$files"
# None is the system loader's, and the package claims none of its names.
if loader_files=$(dpkg-query -L ocl-icd-libopencl1 2>/dev/null); then
  clash=$(comm -12 <(sed 's/^\.//; s/ -> .*//' <<<"$files" | sort) <(sort <<<"$loader_files"))
  [ -z "$clash" ] || fail "files of ocl-icd-libopencl1: $clash"
fi
for field in Provides Replaces Conflicts Breaks; do
  [ -z "$(dpkg-deb -f "$deb" "$field")" ] || fail "$field: $(dpkg-deb -f "$deb" "$field")"
done
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture $(dpkg-deb -f "$deb" Architecture)"

# Every ELF file is of the package's architecture; what they need is in its
# dependencies, at versions that cover the symbol versions they use.
dpkg-deb -x "$deb" "$work/root"
machine=$([ "$arch" = amd64 ] && echo "X86-64" || echo "AArch64")
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'pocl-opencl-icd | opencl-icd' <<<"$depends" || fail "no OpenCL platform in Depends: $depends"
declare -A package_of=(["libc.so.6"]=libc6 ["libm.so.6"]=libc6 ["libstdc++.so.6"]=libstdc++6 ["libgcc_s.so.1"]=libgcc-s1)
minimum() { sed -n "s/.*$1 (>= \([0-9.]*\)).*/\1/p" <<<"$depends"; }
newest() { sort -V | tail -1; }
# The newest GLIBCXX_3.4.N that each libstdc++6 release brings.
declare -A glibcxx_of=([11]=29 [12]=30 [13]=32)
for f in $(find "$work/root" -type f \( -name '*.so*' -o -path '*/bin/*' \)); do
  grep -q "Machine:.*$machine" <<<"$(readelf -h "$f")" || fail "$f is not $machine"
  for needed in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $needed in ld-linux*) continue ;; esac
    package=${package_of[$needed]:-}
    [ -n "$package" ] && grep -q "\b$package\b" <<<"$depends" || fail "${f#"$work"/root} needs $needed, not in: $depends"
  done
  glibc=$(readelf -V "$f" | { grep -o 'GLIBC_[0-9.]*' || true; } | sed 's/GLIBC_//' | newest)
  [ -z "$glibc" ] || [ "$(printf '%s\n%s\n' "$glibc" "$(minimum libc6)" | newest)" = "$(minimum libc6)" ] ||
    fail "${f#"$work"/root} uses GLIBC_$glibc, Depends has libc6 (>= $(minimum libc6))"
  glibcxx=$(readelf -V "$f" | { grep -o 'GLIBCXX_3\.4\.[0-9]*' || true; } | sed 's/GLIBCXX_3\.4\.//' | sort -n | tail -1)
  [ -z "$glibcxx" ] || [ "$glibcxx" -le "${glibcxx_of[$(minimum libstdc++6)]}" ] ||
    fail "${f#"$work"/root} uses GLIBCXX_3.4.$glibcxx, Depends has libstdc++6 (>= $(minimum libstdc++6))"
done

# lintian: no error and no warning.
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian:
$lintian_out"

# A real program through the unpacked package's launcher (reached through
# its /usr/bin link): saxpy built against the package's library alone (no
# run path), whose profiler reports could come from no other stack, since
# the packaged library's built-in vendor root is absent here.
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  lib=$work/root/usr/lib/openclwrapper/lib64
  "$compiler" -std=c++20 -o "$work/saxpy" "$saxpy" -L"$lib" -l:libOpenCL.so.1
  output=$(cd "$work" && ASAN_OPTIONS=detect_leaks=0 "$work/root/usr/bin/kxprof" -o "$work/profile" "$work/saxpy" 10000 2>&1) ||
    fail "the run: $output"
  grep -q 'result:   all correct' <<<"$output" || fail "saxpy: $output"
  grep -q '^saxpy ' "$work"/profile/saxpy-*/device_timing.txt || fail "no kernel in the report: $output"
  grep -q "^  $work/profile/saxpy-" <<<"$output" || fail "the launcher's summary: $output"
  man -l --warnings "$work/root/usr/share/man/man1/kxprof.1.gz" >/dev/null 2>"$work/man.log" && [ ! -s "$work/man.log" ] ||
    fail "the manual page: $(cat "$work/man.log")"
fi
echo "package $(basename "$deb"): contents, dependencies and lintian checked"
