#!/usr/bin/env bash
# Compiles the Windows-only code with Debian's mingw-w64 cross compiler, so
# that what cannot run here at least builds: every source of
# src/platform/windows/ and the services with Windows branches. Compile only
# (no linking). Header-only libraries (Asio, nlohmann-json) come from the
# host's include folder through a folder that holds nothing else.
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
objects=$(mktemp -d)
trap 'rm -rf "$headers" "$objects"' EXIT
ln -s /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$headers/"

shopt -s nullglob
sources=(src/platform/*.cpp src/platform/windows/*.cpp)
# Services with code of their own for Windows (#ifdef _WIN32).
while IFS= read -r file; do sources+=("$file"); done < <(grep -l "_WIN32" src/services/*.cpp | sort)

flags=(-std=c++20 -Wall -Wextra -Wno-missing-field-initializers -Isrc -isystem "$headers"
  -DASIO_STANDALONE -DASIO_NO_DEPRECATED -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE "-DKALVRETH_VERSION=\"check\"")

failed=0
for source in "${sources[@]}"; do
  object="$objects/$(echo "$source" | tr '/' '_').o"
  if ! "$compiler" "${flags[@]}" -c "$source" -o "$object"; then
    echo "windows-build-check: FAILED $source" >&2
    failed=$((failed + 1))
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "windows-build-check: $failed of ${#sources[@]} sources failed" >&2
  exit 1
fi
echo "windows-build-check: ${#sources[@]} sources compiled for Windows: ${sources[*]}"
