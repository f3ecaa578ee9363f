#!/usr/bin/env bash
# 280 client Initials, captured from real connection attempts, replayed at a
# node every 10 s from 40 loopback addresses with 7 ports each, for 40 s;
# meanwhile a friend connects 100 times, once every 300 ms. Prints the share
# of the friend's connects that succeeded.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${KALVRETH_NETNS:-}" != 1 ]; then exec "$here/../../scripts/netns-run.sh" bash "$0" "$@"; fi
source "$here/p2p_node.bash"

friend=$("$peer_bin" keygen "$work/friend.key")
node_start "$friend"

"$peer_bin" flood "$node_udp" 280 40 7 10000 40 >"$work/flood.out" 2>&1 &
flood=$!
for _ in $(seq 1 300); do grep -q "^flooding" "$work/flood.out" && break; sleep 0.1; done
sleep 1
"$peer_bin" connects "$node_id" "$node_udp" "$work/friend.key" 100 300 >"$work/connects.out" 2>&1
wait "$flood"

sed 's/^/  /' "$work/flood.out"
sed 's/^/  /' "$work/connects.out"
ok=$(sed -n 's/^connects: \([0-9]*\) of.*/\1/p' "$work/connects.out")
ok=${ok:-0}
figure "friend's connects that succeeded during the flood" "$ok" " %" ">= 99 %" "$([ "$ok" -ge 99 ] && echo 1)"
