#!/usr/bin/env bash
# kalvreth-relay as an operator runs it: it prints its id and address, keeps
# its identity across runs in the key file it created, stops with status 0 on
# SIGTERM and SIGINT, and refuses to start on a bad allow file (naming the
# line) or a busy port. With --dht it is a DHT node too: two relays given
# each other as DHT peers each print their DHT line, learn of each other, and
# an outside DHT client (dht_probe.py) stores an item on one and finds it
# with a lookup that starts at the other. The 10 s bounds are hang checks,
# not timing claims. Runs inside a private network namespace
# (scripts/netns-run.sh).
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
relay="$build/kalvreth-relay"
work=$(mktemp -d)
relay_pid=""
dht_pids=()
probe="$(dirname "${BASH_SOURCE[0]}")/dht_probe.py"

cleanup() {
  [ -n "$relay_pid" ] && kill -9 "$relay_pid" 2>/dev/null
  for pid in "${dht_pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/assertions.sh"

start_relay() {  # start_relay NAME ARGS...: output in $work/NAME.out
  local name=$1
  shift
  "$relay" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  relay_pid=$!
}

id_pattern='^Relay [0-9a-f]\{64\} on 127\.0\.0\.1:[0-9]\+$'
ids=()
for sig in TERM INT; do
  start_relay "run-$sig" --listen 127.0.0.1:0 --key-file "$work/relay.key"
  wait_for "$work/run-$sig.out" '^Relay ' 10 || give_up "kalvreth-relay did not start: $(cat "$work/run-$sig.err")"
  check "SIG$sig run: the start line" "1" "$(grep -c "$id_pattern" "$work/run-$sig.out")"
  check "SIG$sig run: no DHT without --dht" "0" "$(grep -c '^DHT' "$work/run-$sig.out")"
  ids+=("$(awk '{print $2}' "$work/run-$sig.out")")
  kill "-$sig" "$relay_pid"
  wait_exit "$relay_pid" 10
  relay_pid=""
  check "SIG$sig: exit status" "0" "$exit_status"
done
check "the key file is the owner's alone" "600" "$(stat -c %a "$work/relay.key")"
check "the same identity on the second run" "${ids[0]}" "${ids[1]}"

# A port in use: the relay says so and ends.
start_relay holder --listen 127.0.0.1:0 --key-file "$work/relay.key"
wait_for "$work/holder.out" '^Relay ' 10 || give_up "kalvreth-relay did not start: $(cat "$work/holder.err")"
port=$(sed 's/.*://' "$work/holder.out")
"$relay" --listen "127.0.0.1:$port" --key-file "$work/other.key" >/dev/null 2>"$work/busy.err"
check "a busy port: exit status" "1" "$?"
check "a busy port: the error names the address" "1" "$(grep -c "cannot listen on 127.0.0.1:$port" "$work/busy.err")"
kill -TERM "$relay_pid"
wait_exit "$relay_pid" 10
relay_pid=""

printf '# friends\n\n%s\nnot-an-id\n' "${ids[0]}" >"$work/allow.txt"
"$relay" --listen 127.0.0.1:0 --key-file "$work/relay.key" --allow "$work/allow.txt" >/dev/null 2>"$work/allow.err"
check "a bad allow file: exit status" "1" "$?"
check "a bad allow file: the line is named" "1" "$(grep -c 'allow.txt line 4: invalid node id' "$work/allow.err")"

"$relay" --listen 127.0.0.1 >/dev/null 2>"$work/args.err"
check "a bad --listen: exit status" "2" "$?"

check "--dht-peer without --dht: exit status" "2" "$(
  "$relay" --listen 127.0.0.1:0 --dht-peer 127.0.0.1:6881 >/dev/null 2>"$work/args.err"
  echo $?
)"
check "--dht-peer without --dht: the error names it" "1" "$(grep -c '^kalvreth-relay: --dht-peer needs --dht' "$work/args.err")"

# Two relays that are DHT nodes too, each the other's --dht-peer: A on any
# free port (its line tells which), B on a fixed one. Each has an address of
# its own and the probe a third (libtorrent limits the queries from one
# address); they share 127.0.0.0/24, hence --dht-open-routing.
start_relay dht-a --listen 127.0.0.2:0 --key-file "$work/a.key" --dht 127.0.0.2:0 --dht-peer 127.0.0.3:6881 \
  --dht-open-routing
dht_pids+=("$relay_pid")
wait_for "$work/dht-a.out" '^DHT on ' 10 || give_up "relay A's DHT did not start: $(cat "$work/dht-a.err")"
dht_a=$(sed -n 's/^DHT on //p' "$work/dht-a.out")
check "relay A: the relay line, then the DHT line" "Relay on 127.0.0.2:|DHT on 127.0.0.2:" \
  "$(sed -E 's/^Relay [0-9a-f]{64} /Relay /; s/:[0-9]+$/:/' "$work/dht-a.out" | paste -sd'|')"
check "relay A: its DHT line has the real port ($dht_a)" "yes" \
  "$(echo "$dht_a" | grep -qx '127\.0\.0\.2:[1-9][0-9]*' && echo yes)"
start_relay dht-b --listen 127.0.0.3:0 --key-file "$work/b.key" --dht 127.0.0.3:6881 --dht-peer "$dht_a" \
  --dht-open-routing
dht_pids+=("$relay_pid")
wait_for "$work/dht-b.out" '^DHT on ' 10 || give_up "relay B's DHT did not start: $(cat "$work/dht-b.err")"
check "relay B: its DHT line" "DHT on 127.0.0.3:6881" "$(sed -n 2p "$work/dht-b.out")"
check "relay B: a DHT id of its own" "yes" "$(python3 "$probe" 127.0.0.9 ping 127.0.0.3:6881 | grep -q '^id [0-9a-f]\{40\}$' && echo yes)"

check "relay B's DHT knows relay A's" "yes" "$(dht_knows 127.0.0.3:6881 "$dht_a" 10 && echo yes)"
check "relay A's DHT knows relay B's" "yes" "$(dht_knows "$dht_a" 127.0.0.3:6881 10 && echo yes)"
target=$(python3 "$probe" 127.0.0.9 put "$dht_a" "mods-at-relay-a")
check "an item stored on relay A: its target" "yes" "$(echo "$target" | grep -qx '[0-9a-f]\{40\}' && echo yes)"
check "a lookup from relay B finds it on relay A" "value mods-at-relay-a from $dht_a" \
  "$(python3 "$probe" 127.0.0.9 get 127.0.0.3:6881 "$target")"
check "a lookup for an item nobody stored finds none" "1" "$(
  python3 "$probe" 127.0.0.9 get 127.0.0.3:6881 "$(printf '%040d' 0)" >/dev/null
  echo $?
)"

# B's DHT port is taken: a third relay says so and ends.
"$relay" --listen 127.0.0.4:0 --key-file "$work/c.key" --dht 127.0.0.3:6881 >"$work/busy-dht.out" 2>"$work/busy-dht.err"
check "a busy DHT port: exit status" "1" "$?"
check "a busy DHT port: the error names the address" "1" \
  "$(grep -c '^kalvreth-relay: --dht: DHT cannot bind 127.0.0.3:6881' "$work/busy-dht.err")"
check "a busy DHT port: no start line" "0" "$(grep -c '^Relay ' "$work/busy-dht.out")"

for name in a b; do
  pid=${dht_pids[0]}
  dht_pids=("${dht_pids[@]:1}")
  kill -TERM "$pid"
  wait_exit "$pid" 10
  check "relay $name with a DHT: SIGTERM's exit status" "0" "$exit_status"
done
relay_pid=""
check "relay B's DHT is gone with it" "no answer" "$(python3 "$probe" 127.0.0.9 ping 127.0.0.3:6881)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
