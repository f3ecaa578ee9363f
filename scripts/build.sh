#!/usr/bin/env bash
# Configures and builds into build/ (extra arguments are build targets).
#   KALVRETH_WERROR=ON|OFF  turns compiler warnings into errors (CI) or back;
#                           unset, the build folder keeps its setting (OFF at first).
# With ccache installed, compiler output is cached in the user's cache folder
# (~/.cache/ccache), so a fresh clone or a new build folder compiles only
# what changed. A compiler launcher given by the caller is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

configure=(-S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ -n "${KALVRETH_WERROR:-}" ]; then
  configure+=("-DKALVRETH_WERROR=$KALVRETH_WERROR")
fi
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the source folder are hashed relative to it, so clones in
  # different folders share the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
cmake "${configure[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j"$(nproc)" --target "$@"
else
  cmake --build build -j"$(nproc)"
fi
