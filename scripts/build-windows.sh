#!/usr/bin/env bash
# Cross-builds the Windows programs into build-windows/: kalvreth-node.exe, kalvreth-relay.exe,
# the unit tests, all linked statically with mingw-w64 against the
# dependency prefix that scripts/windows-deps.sh builds from Debian's source
# packages (once; it is cached outside the clone). Extra arguments are build
# targets.
set -euo pipefail
cd "$(dirname "$0")/.."

# Cross compiler, the tools that rebuild GnuTLS's build files, Wine for the
# tests and NSIS for the installer: all Debian packages.
packages=(g++-mingw-w64-x86-64-posix cmake ninja-build pkg-config dpkg-dev autoconf automake libtool autopoint
  gettext gperf bison m4 make libasio-dev nlohmann-json3-dev googletest libboost1.74-dev librust-blake3-dev
  wine wine64 nsis)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-windows: missing packages: ${missing[*]}; run as root (or install them)" >&2
    exit 1
  fi
  echo "build-windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

prefix="$(scripts/windows-deps.sh | tail -n 1)"
build=build-windows
configure=(-S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKALVRETH_WINDOWS_PREFIX="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DKALVRETH_BENCH=OFF -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/scripts/wine-run.sh")
# The compiler output is cached as scripts/build.sh does it, so a fresh clone
# compiles only what changed.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
cmake "${configure[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" -j"$(nproc)" --target "$@"
else
  cmake --build "$build" -j"$(nproc)"
fi
