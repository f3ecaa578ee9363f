#!/usr/bin/env bash
# Compiles every source of the Windows programs with Debian's mingw-w64
# cross compiler, without linking: the engine (with its DHT service), the
# platform's windows/ implementation, the web shell, the program entries, the
# Windows desktop shell, the tests' shared support and the lab DHT node. A
# quick check that needs no dependency prefix: the libraries' headers
# (libtorrent's and Boost's too) come from the host's include folder through a
# folder that holds nothing else. (scripts/build-windows.sh builds and links
# the programs for real.)
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=""
for candidate in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
  if command -v "$candidate" >/dev/null; then
    compiler="$candidate"
    break
  fi
done
if [ -z "$compiler" ]; then
  echo "windows-build-check: no mingw-w64 compiler (scripts/setup.sh installs g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

headers=$(mktemp -d)
trap 'rm -rf "$headers"' EXIT
for name in asio asio.hpp nlohmann gnutls ngtcp2 miniupnpc httplib.h gtest gmock libtorrent boost; do
  [ -e "/usr/include/$name" ] && ln -s "/usr/include/$name" "$headers/"
done
blake3=$(ls -d /usr/share/cargo/registry/blake3-*/c 2>/dev/null | sort -V | tail -n 1)
[ -n "$blake3" ] && ln -s "$blake3/blake3.h" "$headers/"
# The host's gnutls.h was configured for Linux and takes struct iovec from
# <sys/uio.h>; the Windows build's own gnutls.h declares it itself.
mkdir -p "$headers/sys"
printf '#pragma once\n#include <stddef.h>\nstruct iovec {\n  void* iov_base;\n  size_t iov_len;\n};\n' \
  >"$headers/sys/uio.h"

shopt -s nullglob
sources=(src/common/*.cpp src/runtime/*.cpp src/app/*.cpp src/services/*.cpp src/services/p2p/*.cpp src/net/*.cpp
  src/platform/*.cpp src/platform/windows/*.cpp src/shell/web/*.cpp src/shell/assets/assets.cpp
  src/shell/windows/*.cpp src/main_node.cpp src/main_relay.cpp src/main_desktop_windows.cpp tests/support/*.cpp
  tests/unit/file_io_test.cpp tests/tools/dht_lab.cpp)

# The defines of the Windows libtorrent (scripts/windows-deps.sh), whose .pc
# file gives them to the engine's files.
flags=(-std=c++20 -Wall -Wextra -Wno-missing-field-initializers -Isrc -Itests -isystem "$headers"
  -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE
  -DNOMINMAX -DNGTCP2_STATICLIB -DMINIUPNP_STATICLIB -DKALVRETH_DHT=1 -DBOOST_ASIO_ENABLE_CANCELIO
  -DBOOST_ASIO_NO_DEPRECATED -DWIN32_LEAN_AND_MEAN -DTORRENT_NO_DEPRECATE -DTORRENT_DISABLE_ENCRYPTION
  "-DKALVRETH_VERSION=\"check\"" -fsyntax-only)

failed=0
for source in "${sources[@]}"; do
  if ! "$compiler" "${flags[@]}" "$source"; then
    echo "windows-build-check: FAILED $source" >&2
    failed=$((failed + 1))
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "windows-build-check: $failed of ${#sources[@]} sources failed" >&2
  exit 1
fi
echo "windows-build-check: ${#sources[@]} sources compile for Windows"
