#!/usr/bin/env bash
# End-to-end tests of the interface page in Chromium (tests/e2e/browser_test.mjs)
# against kalvreth-node started here with a temporary configuration folder,
# home folder and mod folder. Both run inside the same private network
# namespace (scripts/netns-run.sh), so nothing leaves the machine.
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
source_dir="${KALVRETH_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}"
node_bin="$build/kalvreth-node"
e2e="$source_dir/tests/e2e"

fail_setup() {
  echo "$1"
  echo "0 passed, 1 failed"
  exit 1
}
[ -x "$node_bin" ] || fail_setup "$node_bin was not built"
[ -x /usr/bin/chromium ] || fail_setup "Chromium is missing: run scripts/setup.sh"
command -v node >/dev/null 2>&1 || fail_setup "Node.js is missing: run scripts/setup.sh"
# playwright-core needs Node.js 20; the page itself builds on 18.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "skipped: the browser test needs Node.js 20 or newer (found $(node --version); README.md says how to get one)"
  exit 77
fi
[ -d "$e2e/node_modules/playwright-core" ] || fail_setup "playwright-core is missing: run tests/e2e/setup.sh"

work=$(mktemp -d)
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill -9 "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
mods="$home/Games/ats-mods"
logs="$work/log-folders"
mkdir -p "$work/config" "$mods" "$home/Documents" "$home/.hidden"
head -c 1536 /dev/urandom >"$mods/alpha.scs"
head -c 3145728 /dev/urandom >"$mods/beta.zip"
head -c 100 /dev/urandom >"$mods/gamma.txt"
printf 'not a mod' >"$mods/notes.rar"
printf 'half' >"$mods/delta.scs.part"
for i in $(seq -w 0 99); do mkdir -p "$logs/s$i"; done

# No configuration file: the page starts with the defaults (Spanish).
HOME="$home" XDG_DATA_HOME="$home/.local/share" \
  "$node_bin" --config-dir "$work/config" --listen 127.0.0.1:0 >"$work/node.out" 2>&1 &
node_pid=$!
for _ in $(seq 1 300); do
  grep -q '^Web UI: ' "$work/node.out" && break
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.1
done
url=$(grep -m1 '^Web UI: ' "$work/node.out" | sed 's/^Web UI: //')
if [ -z "$url" ]; then
  cat "$work/node.out"
  fail_setup "kalvreth-node did not start"
fi

KALVRETH_URL="$url" KALVRETH_CONFIG_DIR="$work/config" KALVRETH_HOME="$home" KALVRETH_MODS="$mods" \
  KALVRETH_LOG_FOLDERS="$logs" TMPDIR="$work" node "$e2e/browser_test.mjs"
status=$?

kill -TERM "$node_pid"
wait "$node_pid"
node_pid=""
if [ "$status" -ne 0 ]; then
  echo "--- kalvreth-node output (last 30 lines):"
  grep -v '\[WATCHER\] Monitoring: ' "$work/node.out" | tail -30
fi
exit "$status"
