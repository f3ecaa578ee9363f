#!/usr/bin/env bash
# kalvreth-node stops on SIGTERM and SIGINT whatever blocking work runs: in its
# first seconds (the router search still running) and while it hashes a huge
# mod file at start-up. Each time it prints the closing line, logs nothing
# after it and exits with status 0. The 10 s bound is a hang check, not a
# timing claim (the goal, under 5 s, is measured by bench/abuse/web_api.sh).
# Runs inside a private network namespace (scripts/netns-run.sh).
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
node="$build/kalvreth-node"
work=$(mktemp -d)
node_pid=""

cleanup() {
  [ -n "$node_pid" ] && kill -9 "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/assertions.sh"

# A default route into a veth pair that nothing listens on: the router
# search has a way out, so it really runs (and waits in vain) during the
# node's first seconds, and nothing leaves the namespace.
ip link add dead0 type veth peer name dead1 && ip link set dead1 up &&
  ip addr add 10.255.0.1/24 dev dead0 && ip link set dead0 up &&
  ip route add default dev dead0 || give_up "cannot add the dead-end route (needs its own network namespace)"

start_node() {  # start_node NAME MODS
  mkdir -p "$work/$1/home" "$work/$1/config"
  cat >"$work/$1/config/kalvreth_config.json" <<JSON
{"local_peer_id": "", "ats_path": "$2", "ets2_path": "", "friends": [], "blacklist": [],
 "ignored_files": [], "friends_only": true, "language": "en"}
JSON
  HOME="$work/$1/home" "$node" --config-dir "$work/$1/config" --listen 127.0.0.1:0 --dht-bootstrap "" >"$work/$1/node.out" 2>&1 &
  node_pid=$!
}

closing='[SYS] App Closing. Firewall Cleaned.'

# ---- in the first seconds: the node has started, the router search runs
for sig in TERM INT; do
  mkdir -p "$work/mods-$sig"
  start_node "early-$sig" "$work/mods-$sig"
  out="$work/early-$sig/node.out"
  wait_for "$out" '^Web UI: ' 60 || give_up "kalvreth-node did not start: $(cat "$out")"
  wait_for "$work/early-$sig/config/kalvreth.log" 'Node started' 10
  kill "-$sig" "$node_pid"
  wait_exit "$node_pid" 10
  node_pid=""
  check "SIG$sig in the first seconds: exit status" "0" "$exit_status"
  check "SIG$sig in the first seconds: the closing line is the last" "$closing" "$(tail -1 "$out")"
  check "SIG$sig in the first seconds: no router line at all" "0" "$(grep -c 'UPnP' "$out")"
done

# ---- while a 64 GiB (sparse) mod file is hashed before anything is served
mkdir -p "$work/huge"
truncate -s 64G "$work/huge/huge.scs"
start_node hashing "$work/huge"
out="$work/hashing/node.out"
sleep 1
check "still hashing when the signal comes" "0" "$(grep -c '^Web UI: ' "$out")"
kill -TERM "$node_pid"
wait_exit "$node_pid" 10
node_pid=""
check "SIGTERM while hashing: exit status" "0" "$exit_status"
check "SIGTERM while hashing: the closing line is the last" "$closing" "$(tail -1 "$out")"
check "SIGTERM while hashing: nothing was served" "0" "$(grep -c '^Web UI: ' "$out")"
check "SIGTERM while hashing: no read error reported" "0" "$(grep -c 'Read Error' "$out")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
