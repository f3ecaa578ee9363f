#!/usr/bin/env bash
# Download speed of the QUIC endpoint (1 GiB as 1 MiB blocks, five in flight,
# two endpoints on the loopback address) next to this machine's single-core
# AES-128-GCM speed, inside a private network namespace.
#
#   bench/quic_bench.sh [MiB]        (default 1024)
#
# Needs quic_bench from the build folder $KALVRETH_BUILD (default
# /work/main/build, configured with -DKALVRETH_BENCH=ON). The program measures
# AES-128-GCM with GnuTLS itself; `openssl speed` is printed beside it when
# openssl is installed, as a second reference.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${KALVRETH_BUILD:-$here/../build}
bench=$build/bench/quic_bench
mib=${1:-1024}

if [[ ! -x $bench ]]; then
  echo "quic_bench not found at $bench: build it (ninja -C $build quic_bench) or set KALVRETH_BUILD" >&2
  exit 1
fi

"$here/../scripts/netns-run.sh" "$bench" "$mib"
if command -v openssl >/dev/null; then
  echo "openssl speed, one core (bytes per block: 16 64 256 1024 8192 16384):"
  openssl speed -elapsed -seconds 1 -evp aes-128-gcm 2>/dev/null | grep -i '^aes-128-gcm'
fi
