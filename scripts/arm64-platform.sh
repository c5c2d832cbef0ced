#!/usr/bin/env bash
# Prepares the arm64 OpenCL platform that the arm64 configuration runs real
# kernels on under qemu: Debian's arm64 PoCL with every library it needs, the
# arm64 clinfo and the arm64 system loader (ocl-icd) for comparison, all
# unpacked into one folder (not installed: the arm64 packages would conflict
# with the machine's own). The package set is resolved from the package
# metadata. Reused when already there.
#   usage: arm64-platform.sh <folder>     exits non-zero when it cannot
# The folder then holds root/ (the unpacked packages, qemu's -L root),
# pocl.icd, bin/ld (see below) and run, which runs an arm64 program on the
# platform: run <program> [arguments...].
source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh" || exit 1
folder=$(realpath -m "$1")
[ -f "$folder/ready" ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
foreign=$(dpkg --print-foreign-architectures)
if ! grep -qx arm64 <<<"$foreign"; then
  "${as_root[@]}" dpkg --add-architecture arm64
fi
"${as_root[@]}" apt-get update -qq
rm -rf "$folder"
mkdir -p "$folder/debs" "$folder/root" "$folder/bin"

# Every package the three need, recursively, without recommendations: arm64
# packages by their arm64 name, architecture-independent ones by their own.
wanted=(pocl-opencl-icd:arm64 clinfo:arm64 ocl-icd-libopencl1:arm64)
list=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances --no-pre-depends "${wanted[@]}" | grep -v '^ ' | grep -v '^<' | sort -u)
arm64=$(grep ':arm64$' <<<"$list")
independent=$(grep -v ':arm64$' <<<"$list" | while read -r p; do grep -qx "$p:arm64" <<<"$arm64" || echo "$p"; done)
# shellcheck disable=SC2086
(cd "$folder/debs" && apt-get download -qq $arm64 $independent)
for deb in "$folder"/debs/*.deb; do dpkg -x "$deb" "$folder/root"; done
rm -rf "$folder/debs"

echo "$folder/root/usr/lib/aarch64-linux-gnu/libpocl.so.2" >"$folder/pocl.icd"
# PoCL links each kernel by running "ld" from PATH: the host's arm64 cross
# linker, with the paths it is given found in the unpacked root.
cat >"$folder/bin/ld" <<LD
#!/usr/bin/env bash
root=$folder/root
args=()
for a in "\$@"; do
  case \$a in
    -L/*) args+=("\$a" "-L\$root\${a#-L}") ;;
    /*) if [ ! -e "\$a" ] && [ -e "\$root\$a" ]; then args+=("\$root\$a"); else args+=("\$a"); fi ;;
    *) args+=("\$a") ;;
  esac
done
exec aarch64-linux-gnu-ld --sysroot="\$root" "\${args[@]}"
LD
chmod +x "$folder/bin/ld"
cat >"$folder/run" <<RUN
#!/bin/sh
# Runs an arm64 program under qemu on the arm64 OpenCL platform of this folder.
export OCL_ICD_VENDORS="\${OCL_ICD_VENDORS:-$folder/pocl.icd}"
export PATH="$folder/bin:\$PATH"
exec qemu-aarch64 -L "$folder/root" "\$@"
RUN
chmod +x "$folder/run"
touch "$folder/ready"
