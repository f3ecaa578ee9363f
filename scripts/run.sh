#!/usr/bin/env bash
# Sets up, builds and starts Kalvreth. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh kalvreth-node
echo "Starting kalvreth-node; open the Web UI address it prints below. Stop it with Ctrl+C."
exec build/kalvreth-node "$@"
