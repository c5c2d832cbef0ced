#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the
# benchmarks need, skipping those already present. Uses sudo when not root
# (and, where there is none, names the packages for root to install).
source "$(dirname "${BASH_SOURCE[0]}")/script_support.sh" || exit 1

packages=(
  cmake ninja-build g++ gawk binutils pkgconf
  opencl-headers ocl-icd-opencl-dev ocl-icd-libopencl1 pocl-opencl-icd clinfo
  googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev
  g++-aarch64-linux-gnu qemu-user
  clang libclang-rt-14-dev clang-format
  python3 chromium nodejs
  protobuf-compiler python3-protobuf
  valgrind
  lintian shfmt
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || true
  [[ $status == *'install ok installed'* ]] || missing+=("$p")
done
# Debian's nodejs comes without npm; a Node.js of another origin may bring its own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps.sh: not root and no sudo: as root, run apt-get install ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser test's DevTools client, at the version its lock file names,
# beside that test (it drives the Chromium installed above).
client=$(cd "$(dirname "$0")/../tests/browser" && pwd)
installed=$client/node_modules/playwright-core/package.json
wanted=$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' "$client/package.json")
if [ ! -f "$installed" ] || ! grep -q "\"version\": \"$wanted\"" "$installed"; then
  (cd "$client" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "npm ci failed in $client: the browser test will be skipped"
fi
