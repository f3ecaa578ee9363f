#!/usr/bin/env bash
# Installs the interface page's npm packages into ui/node_modules, exactly as
# ui/package-lock.json pins them. Idempotent: does nothing while node_modules
# holds a complete install newer than the lock file. Installs Node.js and npm
# with apt when they are missing (the build needs Node.js 20.19 or newer).
set -euo pipefail
cd "$(dirname "$0")/../ui"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup-ui: Node.js and npm are missing; run this script as root (or install them)" >&2
    exit 1
  fi
  echo "setup-ui: installing nodejs and npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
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
