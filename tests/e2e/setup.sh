#!/usr/bin/env bash
# Installs the end-to-end tests' npm packages (playwright-core, which drives
# Debian's Chromium; it downloads no browser) into tests/e2e/node_modules,
# exactly as package-lock.json pins them. Idempotent: does nothing while
# node_modules holds a complete install newer than the lock file. Needs
# Node.js and npm (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v npm >/dev/null 2>&1; then
  echo "e2e setup: npm is missing; run scripts/setup.sh first" >&2
  exit 1
fi
# npm ci starts by deleting node_modules, so a stamp inside it survives only
# a complete install.
stamp=node_modules/.kalvreth-installed
if [ -f "$stamp" ] && [ "$stamp" -nt package-lock.json ]; then
  exit 0
fi
echo "e2e setup: npm ci in tests/e2e/"
npm ci --no-audit --no-fund
touch "$stamp"
