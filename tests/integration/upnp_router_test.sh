#!/usr/bin/env bash
# The port mapping against a real UPnP router daemon (miniupnpd, nftables
# variant): the daemon runs in a "router" namespace, the node side in a "node"
# namespace, joined by a veth pair and nothing else, so no packet can leave
# them. The router's external address is a literal in its configuration. Runs
# the RouterPresent and RouterAbsent suites of port_mapping_test there and
# checks the forwarding rule the daemon wrote. Runs inside a private network
# namespace (scripts/netns-run.sh).
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
test_binary="$build/tests/port_mapping_test"
daemon=/usr/sbin/miniupnpd
work=$(mktemp -d)
router="kvr-upnp-$$"
node="kvn-upnp-$$"
router_address=10.231.0.1
node_address=10.231.0.2
external_address=11.22.33.44
denied_port=40000
daemon_pid=""
failed=0

cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  ip netns del "$router" 2>/dev/null
  ip netns del "$node" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL $*"
  failed=$((failed + 1))
}

for tool in "$daemon" nft ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)"; exit 1; }
done
[ -x "$test_binary" ] || { echo "missing $test_binary (build it first)"; exit 1; }

# --- two namespaces, one link between them
ip netns add "$router" && ip netns add "$node" || exit 1
ip link add "kvr$$" type veth peer name "kvn$$" || exit 1
ip link set "kvr$$" netns "$router"
ip link set "kvn$$" netns "$node"
ip -n "$router" link set lo up
ip -n "$node" link set lo up
ip -n "$router" addr add "$router_address/24" dev "kvr$$"
ip -n "$router" link set "kvr$$" up
ip -n "$node" addr add "$node_address/24" dev "kvn$$"
ip -n "$node" link set "kvn$$" up
# The router is the node's way "out", which is where the local address comes from.
ip -n "$node" route add default via "$router_address"
# The router's WAN side: a veth pair that ends inside the router itself.
ip -n "$router" link add wan0 type veth peer name wan1
ip -n "$router" addr add 192.0.2.2/24 dev wan0
ip -n "$router" link set wan0 up
ip -n "$router" link set wan1 up

# --- the tables and chains the daemon writes its rules into
ip netns exec "$router" nft -f - <<'NFT' || exit 1
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT

# The daemon refuses private or reserved external addresses, hence a
# public-looking literal; it is only ever reported, never contacted.
cat >"$work/miniupnpd.conf" <<CONF
ext_ifname=wan0
ext_ip=$external_address
listening_ip=kvr$$
http_port=0
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=7c1d0e52-6a3b-4f0e-9d8a-5e2b1c3d4f60
deny 1-65535 0.0.0.0/0 $denied_port
allow 1024-65535 0.0.0.0/0 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF

ip netns exec "$router" "$daemon" -f "$work/miniupnpd.conf" -d -P "$work/miniupnpd.pid" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 50); do
  grep -q "HTTP listening" "$work/daemon.log" && break
  sleep 0.1
done
grep -q "HTTP listening" "$work/daemon.log" || { cat "$work/daemon.log"; echo "FAIL router daemon did not start"; exit 1; }

run_suite() {  # run_suite ROUTER_STATE FILTER
  ip netns exec "$node" env KALVRETH_UPNP_ROUTER="$1" KALVRETH_UPNP_NODE_ADDRESS="$node_address" \
    KALVRETH_UPNP_EXTERNAL_ADDRESS="$external_address" KALVRETH_UPNP_DENIED_PORT="$denied_port" \
    "$test_binary" --gtest_filter="$2" --gtest_brief=1 || fail "$2"
}

run_suite present 'RouterPresent.*'

# What the router did: one forwarding of UDP 58364 to the node, none of the denied port.
rules=$(ip netns exec "$router" nft list ruleset)
grep -q "udp dport 58364 dnat ip to $node_address:58364" <<<"$rules" ||
  grep -q "th dport 58364 dnat ip to $node_address:58364" <<<"$rules" || fail "no forwarding rule for 58364: $rules"
[ "$(grep -c "dport 58364 dnat" <<<"$rules")" = 1 ] || fail "mapping asked twice must leave one rule: $rules"
grep -q "dport $denied_port " <<<"$rules" && fail "a refused mapping left a rule"

# No router any more: the search waits and finds nothing.
kill "$daemon_pid"
wait "$daemon_pid" 2>/dev/null
daemon_pid=""
run_suite absent 'RouterAbsent.*'

if [ "$failed" -ne 0 ]; then
  echo "upnp_router_test: $failed failed"
  echo "--- router daemon log"
  cat "$work/daemon.log"
  exit 1
fi
echo "upnp_router_test: passed"
