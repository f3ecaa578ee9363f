#!/usr/bin/env bash
# Sets up, builds and starts Kalvreth: the desktop window when a display is
# available, otherwise the headless kalvreth-node with its web interface.
# Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  scripts/build.sh kalvreth-node
  if scripts/build.sh kalvreth && [ -x build/kalvreth ]; then
    exec build/kalvreth "$@"
  fi
  echo "The desktop window was not built (WebKitGTK missing); starting kalvreth-node instead."
else
  scripts/build.sh kalvreth-node
  echo "No display: starting kalvreth-node; open the Web UI address it prints below. Stop it with Ctrl+C."
fi
exec build/kalvreth-node "$@"
