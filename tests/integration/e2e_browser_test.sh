#!/usr/bin/env bash
# End-to-end tests of the interface page in Chromium (tests/e2e/browser_test.mjs)
# against two kalvreth-node programs started here, each with a temporary
# configuration folder, home folder and mod folder: A, whose page is tested
# (it starts first and takes the node port 58364), and B, a friend on the same
# machine (the second instance, on a port of its own), which offers files to
# download and answers chat. All of it runs inside one private network
# namespace (scripts/netns-run.sh), so nothing leaves the machine.
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
source_dir="${KALVRETH_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}"
node_bin="$(cd "$build" 2>/dev/null && pwd)/kalvreth-node"
e2e="$source_dir/tests/e2e"

fail_setup() {
  echo "$1"
  echo "0 passed, 1 failed"
  exit 1
}
[ -x "$node_bin" ] || fail_setup "$node_bin was not built"
[ -x /usr/bin/chromium ] || fail_setup "Chromium is missing: run scripts/setup.sh"
command -v node >/dev/null 2>&1 || fail_setup "Node.js is missing: run scripts/setup.sh"
command -v tc >/dev/null 2>&1 || fail_setup "tc is missing: run scripts/setup.sh"
# playwright-core needs Node.js 20; the page itself builds on 18.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "skipped: the browser test needs Node.js 20 or newer (found $(node --version); README.md says how to get one)"
  exit 77
fi
for package in playwright-core axe-core; do
  [ -d "$e2e/node_modules/$package" ] || fail_setup "$package is missing: run tests/e2e/setup.sh"
done

work=$(mktemp -d)
a_pid_file="$work/a.pid"
b_pid=""
cleanup() {
  [ -f "$a_pid_file" ] && kill -9 "$(cat "$a_pid_file")" 2>/dev/null
  [ -n "$b_pid" ] && kill -9 "$b_pid" 2>/dev/null
  tc qdisc del dev lo root 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Local discovery sends to its multicast group over the loopback link here.
ip link set lo multicast on 2>/dev/null
ip route add 224.0.0.0/4 dev lo 2>/dev/null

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

# B: the friend's files, and a configuration that serves anyone (it does not
# know A's id before A has started).
b_home="$work/b/home"
b_mods="$work/b/mods"
mkdir -p "$work/b/config" "$b_home/Documents" "$b_mods"
head -c $((6 * 1048576 + 123)) /dev/urandom >"$b_mods/gift.scs"
head -c $((2 * 1048576 + 5)) /dev/urandom >"$b_mods/vanish.scs"
head -c $((24 * 1048576)) /dev/urandom >"$b_mods/huge.scs"
cat >"$work/b/config/kalvreth_config.json" <<JSON
{
  "local_peer_id": "",
  "ats_path": "$b_mods",
  "ets2_path": "",
  "friends": [],
  "blacklist": [],
  "ignored_files": [],
  "friends_only": false,
  "language": "es"
}
JSON

# start_node NAME HOME CONFIG LISTEN: starts kalvreth-node in the background
# and prints its pid; its output goes to $work/NAME.out.
start_node() {
  HOME="$2" XDG_DATA_HOME="$2/.local/share" \
    "$node_bin" --config-dir "$3" --listen "$4" --dht-bootstrap "" >"$work/$1.out" 2>&1 &
  echo $!
}
web_url() {  # web_url NAME PID: the address the node prints, once it has
  for _ in $(seq 1 300); do
    grep -q '^Web UI: ' "$work/$1.out" && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  grep -m1 '^Web UI: ' "$work/$1.out" | sed 's/^Web UI: //'
}

# No configuration file for A: the page starts with the defaults (Spanish).
a_pid=$(start_node a "$home" "$work/config" 127.0.0.1:0)
echo "$a_pid" >"$a_pid_file"
url=$(web_url a "$a_pid")
if [ -z "$url" ]; then
  cat "$work/a.out"
  fail_setup "kalvreth-node A did not start"
fi
# B starts once A holds the node port, so B is the second instance.
for _ in $(seq 1 100); do
  grep -q '\[P2P\] Node started on port 58364' "$work/a.out" && break
  sleep 0.1
done
b_pid=$(start_node b "$b_home" "$work/b/config" 127.0.0.1:0)
b_url=$(web_url b "$b_pid")
[ -n "$b_url" ] || fail_setup "kalvreth-node B did not start"
b_id=""
for _ in $(seq 1 100); do
  b_id=$(grep -o '"local_peer_id": "[0-9a-f]\{64\}"' "$work/b/config/kalvreth_config.json" | cut -d'"' -f4)
  [ -n "$b_id" ] && break
  sleep 0.1
done
[ -n "$b_id" ] || fail_setup "B wrote no local_peer_id"

KALVRETH_URL="$url" KALVRETH_CONFIG_DIR="$work/config" KALVRETH_HOME="$home" KALVRETH_MODS="$mods" \
  KALVRETH_LOG_FOLDERS="$logs" KALVRETH_NODE_BIN="$node_bin" KALVRETH_A_PID_FILE="$a_pid_file" \
  KALVRETH_A_OUT="$work/a.out" KALVRETH_B_URL="$b_url" KALVRETH_B_ID="$b_id" KALVRETH_B_PID="$b_pid" \
  KALVRETH_B_MODS="$b_mods" KALVRETH_B_CONFIG_DIR="$work/b/config" TMPDIR="$work" node "$e2e/browser_test.mjs"
status=$?

a_pid=$(cat "$a_pid_file")
kill -TERM "$a_pid" 2>/dev/null
wait "$a_pid" 2>/dev/null
rm -f "$a_pid_file"
if [ "$status" -ne 0 ]; then
  for name in a b; do
    echo "--- kalvreth-node $name output (last 30 lines):"
    grep -v '\[WATCHER\] Monitoring: ' "$work/$name.out" | tail -30
  done
fi
exit "$status"
