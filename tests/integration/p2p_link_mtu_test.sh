#!/usr/bin/env bash
# Two kalvreth-node hosts on one bridged link whose ends disagree on the MTU:
# A's link takes 9000-byte frames, B's only 1500, and the bridge drops what
# B's end cannot take. Peers on one link send link-sized datagrams, so each
# side must keep to the smaller size that the other announces: files cross in
# both directions intact. Runs inside a private network namespace
# (scripts/netns-run.sh).
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
node_bin="$(cd "$build" && pwd)/kalvreth-node"
work=$(mktemp -d)
here=$(dirname "${BASH_SOURCE[0]}")

source "$here/assertions.sh"
source "$here/netns_hosts.sh"

cleanup() {
  hosts_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

mib=1048576
for tool in ip curl b3sum ping ethtool; do
  command -v "$tool" >/dev/null || give_up "missing $tool (scripts/setup.sh installs it)"
done
[ -x "$node_bin" ] || give_up "missing $node_bin (build it first)"

hosts_network_up || give_up "cannot create the bridge"
host_add A 1 "$work/A" 9000 || give_up "cannot create host A"
host_add B 2 "$work/B" 1500 || give_up "cannot create host B"
host_write_config A
host_write_config B
head -c $((5 * mib + 3)) /dev/urandom >"$work/A/mods/wide.scs"
head -c $((5 * mib + 7)) /dev/urandom >"$work/B/mods/narrow.scs"

# A virtual link hands a batch of datagrams on whole, whatever its MTU, where
# a network card cuts the batch into frames of the datagrams' size. A's link
# does that cutting itself here, so that its frames meet B's MTU as they
# would on a wire: frames above it are lost on the way to B, and the
# downloads below show that the nodes keep to B's size.
host_exec A ethtool -K eth0 tx-udp-segmentation off >/dev/null || give_up "cannot turn A's segmentation offload off"
check "a 9000-byte frame from A does not reach B" "lost" \
  "$(host_exec A ping -c 1 -W 1 -M do -s 8000 "$(host_address B)" >/dev/null 2>&1 && echo reached || echo lost)"
check "a 1500-byte frame from A reaches B" "reached" \
  "$(host_exec A ping -c 1 -W 2 -M do -s 1400 "$(host_address B)" >/dev/null 2>&1 && echo reached || echo lost)"

for name in A B; do host_start "$name" || give_up "node $name did not start"; done
A=$(host_peer_id A) || give_up "A wrote no local_peer_id"
B=$(host_peer_id B) || give_up "B wrote no local_peer_id"
for name in A B; do host_wait_node "$name" || give_up "node $name did not start its peer-to-peer node"; done
check "A saves B as its friend" "200 null" "$(host_set_friends A "Bea=$B")"
check "B saves A as its friend" "200 null" "$(host_set_friends B "Ana=$A")"

NETNS_INVOKE_TIMEOUT=60
check "B downloads from the wide end" "200 null" \
  "$(host_invoke B download_p2p "{\"peerIds\":[\"$A\"],\"game\":\"ATS\",\"filename\":\"wide.scs\"}")"
check "wide.scs has A's bytes" "same" "$(same_bytes "$work/B/mods/wide.scs" "$work/A/mods/wide.scs")"
check "A downloads from the narrow end" "200 null" \
  "$(host_invoke A download_p2p "{\"peerIds\":[\"$B\"],\"game\":\"ATS\",\"filename\":\"narrow.scs\"}")"
check "narrow.scs has B's bytes" "same" "$(same_bytes "$work/A/mods/narrow.scs" "$work/B/mods/narrow.scs")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
