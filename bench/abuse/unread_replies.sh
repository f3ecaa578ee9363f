#!/usr/bin/env bash
# A friend opens 20 connections with 100 streams each, asks for a block
# (DATA) on every stream and never reads the replies, for 40 s; another
# friend asks LIST once a second meanwhile, then a block. Prints the node's
# peak resident memory, the well-behaved friend's slowest LIST and block
# (connect included), and what the node still holds 15 s after the attacker
# left.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${KALVRETH_NETNS:-}" != 1 ]; then exec "$here/../../scripts/netns-run.sh" bash "$0" "$@"; fi
source "$here/p2p_node.bash"

blocks=128
head -c $((blocks * 1048576)) /dev/urandom >"$work/big.scs" 2>/dev/null
attacker=$("$peer_bin" keygen "$work/attacker.key")
friend=$("$peer_bin" keygen "$work/friend.key")
mkdir -p "$work/mods" && mv "$work/big.scs" "$work/mods/big.scs"
node_start "$attacker" "$friend"
before=$(node_rss_mib)

requests=()
for i in $(seq 0 $((blocks - 1))); do requests+=("DATA|ATS|big.scs|$i"); done
"$peer_bin" unread "$node_id" "$node_udp" "$work/attacker.key" 20 100 40 "${requests[@]}" >"$work/attack.out" 2>&1 &
attack=$!
# Once the streams are open, the friend asks for the list every second.
for _ in $(seq 1 300); do grep -q "^opened" "$work/attack.out" && break; sleep 0.1; done
"$peer_bin" list "$node_id" "$node_udp" "$work/friend.key" 20 1000 >"$work/list.out" 2>&1
"$peer_bin" list "$node_id" "$node_udp" "$work/friend.key" 10 1000 "DATA|ATS|big.scs|7" >"$work/block.out" 2>&1
wait "$attack"
peak=$(node_peak_mib)
sleep 15
after=$(node_rss_mib)

sed 's/^/  /' "$work/attack.out"
sed 's/^/  /' "$work/list.out"
sed 's/^list/block/; s/^/  /' "$work/block.out"
slowest=$(sed -n 's/.*slowest \([0-9]*\) ms.*/\1/p' "$work/list.out")
failed=$(sed -n 's/.* \([0-9]*\) failed.*/\1/p' "$work/list.out")
block_slowest=$(sed -n 's/.*slowest \([0-9]*\) ms.*/\1/p' "$work/block.out")
block_failed=$(sed -n 's/.* \([0-9]*\) failed.*/\1/p' "$work/block.out")
echo "  node's memory before the attack: $before MiB"
figure "peak RSS" "$peak" " MiB" "< 128 MiB" "$([ "$peak" -lt 128 ] && echo 1)"
figure "friend's slowest LIST during the attack (20, connect included)" "${slowest:-none}" " ms" "< 1000 ms" \
  "$([ -n "$slowest" ] && [ "${failed:-1}" = 0 ] && [ "$slowest" -lt 1000 ] && echo 1)"
figure "friend's slowest block during the attack (10, connect included)" "${block_slowest:-none}" " ms" "< 1000 ms" \
  "$([ -n "$block_slowest" ] && [ "${block_failed:-1}" = 0 ] && [ "$block_slowest" -lt 1000 ] && echo 1)"
figure "RSS 15 s after the attacker left" "$after" " MiB" "< 128 MiB" "$([ "$after" -lt 128 ] && echo 1)"
