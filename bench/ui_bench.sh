#!/usr/bin/env bash
# Drawing speed and memory of the interface page (bench/ui_bench.mjs) in
# Debian's Chromium against kalvreth-node, both inside a private network
# namespace so nothing leaves the machine. Prints, each with a reference from
# the same run and the ratio:
#   - list request to list drawn for FILES files (reference: 100 files, and
#     plain DOM calls drawing the same rows),
#   - the JS heap with 10,000 log lines in the console (reference: before them),
#   - the longest frame while 50 log events/s arrive for 10 s (reference: idle),
#   - the longest frame while 200 running transfers get 50 progress events/s
#     for 10 s (reference: idle; goal: under 50 ms),
#   - the JS heap and DOM nodes with 2,000 finished transfers in the panel
#     (reference: with the 200 running ones).
#
#   bench/ui_bench.sh [FILES]        (default 2000)
#
# Needs kalvreth-node from the build folder $KALVRETH_BUILD (default build/),
# /usr/bin/chromium, Node.js, and playwright-core from tests/e2e/node_modules
# (tests/e2e/setup.sh) or ui/node_modules.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
if [ "${KALVRETH_NETNS:-}" != "1" ]; then
  exec "$source_dir/scripts/netns-run.sh" bash "$here/ui_bench.sh" "$@"
fi

build=${KALVRETH_BUILD:-$source_dir/build}
node_bin=$build/kalvreth-node
files=${1:-2000}
ref_files=100

fail() {
  echo "ui_bench: $1" >&2
  exit 1
}
[[ $files =~ ^[1-9][0-9]*$ ]] || fail "FILES must be a positive number, not '$files'"
[ "$files" -ne "$ref_files" ] || fail "FILES must differ from the reference's $ref_files files"
[ -x "$node_bin" ] || fail "$node_bin was not built (ninja -C $build kalvreth-node, or set KALVRETH_BUILD)"
[ -x /usr/bin/chromium ] || fail "Chromium is missing: run scripts/setup.sh"
command -v node >/dev/null 2>&1 || fail "Node.js is missing: run scripts/setup-ui.sh"
playwright=""
for dir in "$source_dir/tests/e2e/node_modules/playwright-core" "$source_dir/ui/node_modules/playwright-core"; do
  if [ -f "$dir/index.mjs" ]; then
    playwright=$dir
    break
  fi
done
[ -n "$playwright" ] || fail "playwright-core is missing: run tests/e2e/setup.sh"

work=$(mktemp -d)
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then
    kill -9 "$node_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
ats="$home/mods/ats"
ets2="$home/mods/ets2"
logs="$work/log-folders"
mkdir -p "$work/config" "$ats" "$ets2" "$home/Documents"
# Small files with distinct content; the names sort in creation order.
for ((i = 1; i <= files; i++)); do
  printf 'ats mod %d\n' "$i" >"$ats/$(printf 'ats_%05d.scs' "$i")"
done
for ((i = 1; i <= ref_files; i++)); do
  printf 'ets2 mod %d\n' "$i" >"$ets2/$(printf 'ets2_%05d.scs' "$i")"
done
for i in $(seq -w 0 99); do mkdir -p "$logs/s$i"; done

HOME="$home" XDG_DATA_HOME="$home/.local/share" \
  "$node_bin" --config-dir "$work/config" --listen 127.0.0.1:0 >"$work/node.out" 2>&1 &
node_pid=$!
for _ in $(seq 1 300); do
  grep -q '^Web UI: ' "$work/node.out" && break
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.1
done
url=$(grep -m1 '^Web UI: ' "$work/node.out" | sed 's/^Web UI: //' || true)
if [ -z "$url" ]; then
  tail -30 "$work/node.out" >&2
  fail "kalvreth-node did not start"
fi

echo "ui_bench: $files files (reference $ref_files), kalvreth-node from $build"
status=0
KALVRETH_URL="$url" BENCH_ATS_MODS="$ats" BENCH_ETS2_MODS="$ets2" BENCH_FILES="$files" BENCH_REF_FILES="$ref_files" \
  BENCH_LOG_FOLDERS="$logs" BENCH_PLAYWRIGHT="$playwright" TMPDIR="$work" node "$here/ui_bench.mjs" || status=$?

kill -TERM "$node_pid" 2>/dev/null || true
wait "$node_pid" 2>/dev/null || true
node_pid=""
if [ "$status" -ne 0 ]; then
  echo "--- kalvreth-node output (last 30 lines):" >&2
  grep -v '\[WATCHER\] Monitoring: ' "$work/node.out" | tail -30 >&2
fi
exit "$status"
