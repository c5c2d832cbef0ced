#!/usr/bin/env bash
# cmake --install lays out the library, its link, the headers, the vendor
# root with both vendor libraries, the launcher, a CMake package and a pkg-config file; a
# program built against the installed tree runs through it.
# usage: check_install.sh <build dir> <example source> <C++ compiler> [runner...]
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
build=$1 example=$2 compiler=$3
shift 3
runner=("$@")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdirs=("$prefix"/lib*)
libdir=${libdirs[0]}
for f in "$libdir/libOpenCL.so.1" "$libdir/libOpenCL.so" "$prefix/include/openclwrapper/kx_cl.h" \
         "$libdir/openclwrapper/vendor/lib64/libdvk.so" "$libdir/openclwrapper/vendor/lib64/libKX.so" \
         "$libdir/cmake/openclwrapper/openclwrapperConfig.cmake" "$libdir/pkgconfig/openclwrapper.pc"; do
  [ -e "$f" ] || { echo "missing: $f"; exit 1; }
done
[ -e "$libdir/openclwrapper/vendor/lib64/egl/libm3dtools_vireon.so" ] || { echo "missing: the tools library"; exit 1; }
[ -x "$prefix/bin/kxprof" ] || { echo "missing: the launcher"; exit 1; }
[ "$(readlink "$libdir/libOpenCL.so")" = libOpenCL.so.1 ] || { echo "libOpenCL.so does not lead to libOpenCL.so.1"; exit 1; }
[ ! -e "$libdir/pkgconfig/OpenCL.pc" ] || { echo "OpenCL.pc belongs to the system loader"; exit 1; }

# Built with the installed pkg-config file (its prefix is the configured one,
# so point it at this tree) and run through the installed library.
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --define-variable=prefix="$prefix" \
        --define-variable=libdir="$libdir" --define-variable=includedir="$prefix/include" --cflags --libs openclwrapper)
# shellcheck disable=SC2086
"$compiler" -std=c++20 -o "$prefix/saxpy" "$example" $flags
output=$(LD_LIBRARY_PATH=$libdir OPENCLWRAPPER_VENDOR_ROOT=$libdir/openclwrapper/vendor "${runner[@]}" "$prefix/saxpy" 10000)
grep -q 'result:   all correct' <<<"$output" || { echo "$output"; exit 1; }
# Profiled by the installed tools library, with the two enabling settings.
output=$(cd "$prefix" && LD_LIBRARY_PATH=$libdir OPENCLWRAPPER_VENDOR_ROOT=$libdir/openclwrapper/vendor \
         OPENCLWRAPPER_PROPERTIES=debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=$prefix/profile \
         "${runner[@]}" "$prefix/saxpy" 10000 2>&1)
grep -q 'result:   all correct' <<<"$output" || { echo "$output"; exit 1; }
grep -q '^saxpy ' "$prefix/profile/device_timing.txt" || { echo "no kernel in the device report:"; cat "$prefix/profile/device_timing.txt"; exit 1; }
# The installed launcher finds the installed tree by itself (a launcher under
# an emulator could not start the program it runs).
if [ ${#runner[@]} -eq 0 ]; then
  output=$(cd "$prefix" && "$prefix/bin/kxprof" -o "$prefix/launched" "$prefix/saxpy" 10000 2>&1)
  grep -q 'result:   all correct' <<<"$output" || { echo "$output"; exit 1; }
  grep -q '^saxpy ' "$prefix"/launched/saxpy-*/device_timing.txt || { echo "launcher: $output"; exit 1; }
fi
echo "installed tree complete; saxpy built against it runs correctly, and profiled"
