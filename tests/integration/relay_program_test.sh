#!/usr/bin/env bash
# kalvreth-relay as an operator runs it: it prints its id and address, keeps
# its identity across runs in the key file it created, stops with status 0 on
# SIGTERM and SIGINT, and refuses to start on a bad allow file (naming the
# line) or a busy port. The 10 s bounds are hang checks, not timing claims.
# Runs inside a private network namespace (scripts/netns-run.sh).
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
relay="$build/kalvreth-relay"
work=$(mktemp -d)
relay_pid=""

cleanup() {
  [ -n "$relay_pid" ] && kill -9 "$relay_pid" 2>/dev/null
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
