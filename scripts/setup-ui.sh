#!/usr/bin/env bash
# Installs the interface page's npm packages into ui/node_modules, exactly as
# ui/package-lock.json pins them. Idempotent: does nothing while node_modules
# holds a complete install newer than the lock file. Needs Node.js 18 or newer
# and npm (Debian 12's own will do; scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/../ui"

# The oldest Node.js major that the page's build and test tools (Vite 6,
# Vitest 3) run on.
min_node_major=18

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup-ui: Node.js and npm are missing; scripts/setup.sh installs them (as root)" >&2
  exit 1
fi

node_version=$(node --version 2>/dev/null || true)
node_major=${node_version#v}
node_major=${node_major%%.*}
if ! [[ $node_major =~ ^[0-9]+$ ]]; then
  echo "setup-ui: could not read the version of $(command -v node) (it printed '$node_version');" \
    "the interface page needs Node.js $min_node_major or newer" >&2
  exit 1
fi
if [ "$node_major" -lt "$min_node_major" ]; then
  echo "setup-ui: found Node.js $node_version at $(command -v node), but building the interface page" \
    "needs Node.js $min_node_major or newer; install a newer one (see README.md) and run this again" >&2
  exit 1
fi

# npm ci starts by deleting node_modules, so a stamp inside it survives only
# a complete install.
stamp=node_modules/.kalvreth-installed
if [ -f "$stamp" ] && [ "$stamp" -nt package-lock.json ]; then
  exit 0
fi
echo "setup-ui: npm ci in ui/"
npm ci --no-audit --no-fund
touch "$stamp"
