#!/usr/bin/env bash
# The NAT lab's routers, proven with raw UDP before any node is trusted to
# them (tests/integration/nat_lab.sh builds them): two homes of each kind
# (UPnP, full cone, port-restricted cone, symmetric) on one simulated
# internet. Each router is probed for its mapping (the same public port
# towards two servers or not, the host's own port kept or not) and its
# filtering (whether a reply from another port or another address gets in),
# a UPnP mapping is asked and shown to let anyone in, and a router's WAN
# side is shown to drop unsolicited input. Then a raw UDP simultaneous open
# between every pair of kinds: open everywhere except port-restricted x
# symmetric and symmetric x symmetric. Needs no product code.
# Runs inside a private network namespace (scripts/netns-run.sh).
set -uo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
work=$(mktemp -d)
source "$here/assertions.sh"
source "$here/nat_lab.sh"

cleanup() {
  lab_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for tool in ip nft python3 upnpc curl /usr/sbin/miniupnpd; do
  command -v "$tool" >/dev/null || give_up "missing $tool (scripts/setup.sh installs it)"
done

# ---- the lab: homes <kind>1 and <kind>2 with one host each, <kind>1h and
# <kind>2h; a pair of kinds uses the first home of one and the second of
# the other, so that a kind also meets itself.
lab_internet_up "$work" || give_up "cannot build the lab's internet"
index=0
for kind in "${lab_kinds[@]}"; do
  for n in 1 2; do
    index=$((index + 1))
    lab_home_add "$kind$n" "$kind" "$index" "$work/$kind$n" || give_up "cannot build home $kind$n"
    lab_host_add "$kind${n}h" "$kind$n" "$index" "$work/$kind${n}h" || give_up "cannot add a host to $kind$n"
  done
done

# ---- each router's kind, from both of its homes. "*" is a field the kind
# leaves to chance: a fully random port may equal the host's own.
declare -A expected_kind=(
  [upnp]="mapping=same preserved=yes other_port=blocked other_addr=blocked"
  [full]="mapping=same preserved=yes other_port=in other_addr=in"
  [prc]="mapping=same preserved=yes other_port=blocked other_addr=blocked"
  [sym]="mapping=different preserved=* other_port=blocked other_addr=blocked"
)
# masked EXPECTED ACTUAL: ACTUAL with the fields that EXPECTED leaves open
# replaced by "*".
masked() {
  local want got out="" i
  read -ra want <<<"$1"
  read -ra got <<<"$2"
  for i in "${!got[@]}"; do
    if [ "${want[$i]:-}" == "${got[$i]%%=*}=*" ]; then out+="${got[$i]%%=*}=* "; else out+="${got[$i]} "; fi
  done
  echo "${out% }"
}
# The lab's daemons are this shell's children too: wait for these alone.
probes=()
for kind in "${lab_kinds[@]}"; do
  for n in 1 2; do
    lab_probe_kind "$kind${n}h" 40000 >"$work/kind.$kind$n" 2>&1 &
    probes+=($!)
  done
done
wait "${probes[@]}"
for kind in "${lab_kinds[@]}"; do
  for n in 1 2; do
    check "router $kind$n behaves as $kind" "${expected_kind[$kind]}" \
      "$(masked "${expected_kind[$kind]}" "$(cat "$work/kind.$kind$n")")"
  done
done

# ---- a UPnP mapping: the daemon forwards the port, and then a reply from
# anywhere gets in through it, while the unmapped ports above stayed closed.
upnp_port=40010
mapped=$(lab_upnp_map upnp1h "$upnp_port")
check "the UPnP router maps UDP $upnp_port" "yes" \
  "$(grep -q "external ${lab_router_wan[upnp1]}:$upnp_port UDP is redirected to internal $lab_lan.10:$upnp_port" \
    <<<"$mapped" && echo yes || echo "$mapped")"
check "the UPnP router's rule forwards it to the host" "1" \
  "$(lab_router_rules upnp1 | grep -c "dport $upnp_port dnat ip to $lab_lan.10:$upnp_port")"
check "the mapped port lets anyone in" "other_port=in other_addr=in" "$(lab_probe_filter upnp1h "$upnp_port")"

# ---- unsolicited input to a router's WAN side is dropped, not refused: a
# TCP connection from the internet to the UPnP daemon's port (which it only
# serves on the LAN) times out (curl's 28) rather than being refused (7).
declare -A wan_probe=()
for kind in "${lab_kinds[@]}"; do
  ip netns exec "$lab_inet" curl -s -o /dev/null -m 1 "http://${lab_router_wan[${kind}1]}:$lab_upnp_http/" \
    >/dev/null 2>&1 &
  wan_probe[$kind]=$!
done
for kind in "${lab_kinds[@]}"; do
  wait "${wan_probe[$kind]}"
  check "router ${kind}1 drops unsolicited WAN input" "28" "$?"
done
check "the UPnP daemon answers on its LAN" "200" \
  "$(host_exec upnp1h curl -s -o /dev/null -m 2 -w '%{http_code}' "http://$lab_lan.1:$lab_upnp_http/rootDesc.xml")"

# ---- raw UDP simultaneous open between every pair of kinds. Each pair
# has ports of its own, so that the pairs run at the same time without
# meeting each other's mappings; a UPnP host first maps its port, as a
# node behind such a router does.
declare -A expected_open=()
for a in "${lab_kinds[@]}"; do
  for b in "${lab_kinds[@]}"; do expected_open[$a.$b]="open open"; done
done
expected_open[prc.sym]="closed closed"
expected_open[sym.prc]="closed closed"
expected_open[sym.sym]="closed closed"

pair=0
pairs=()
for i in "${!lab_kinds[@]}"; do
  for j in "${!lab_kinds[@]}"; do
    [ "$j" -ge "$i" ] || continue
    a=${lab_kinds[$i]}
    b=${lab_kinds[$j]}
    pair=$((pair + 1))
    port=$((41000 + pair))
    pairs+=("$a.$b:$port")
    [ "$a" == upnp ] && { lab_upnp_map "${a}1h" "$port" >/dev/null || give_up "cannot map $port at ${a}1"; }
    [ "$b" == upnp ] && { lab_upnp_map "${b}2h" "$port" >/dev/null || give_up "cannot map $port at ${b}2"; }
  done
done
probes=()
for entry in "${pairs[@]}"; do
  kinds=${entry%%:*}
  port=${entry#*:}
  a=${kinds%%.*}
  b=${kinds#*.}
  # Three seconds: an open pair needs a few round trips of a lab with no
  # delay; a closed one has all of them to prove it stays closed.
  lab_punch "${a}1h" "$port" "$kinds-1" "$kinds-2" 3 >"$work/punch.$kinds.1" 2>&1 &
  probes+=($!)
  lab_punch "${b}2h" "$port" "$kinds-2" "$kinds-1" 3 >"$work/punch.$kinds.2" 2>&1 &
  probes+=($!)
done
wait "${probes[@]}"
for entry in "${pairs[@]}"; do
  kinds=${entry%%:*}
  check "simultaneous open ${kinds/./ x }" "${expected_open[$kinds]}" \
    "$(cat "$work/punch.$kinds.1") $(cat "$work/punch.$kinds.2")"
done

if [ "$failed" -ne 0 ]; then
  for home in "${lab_router_names[@]}"; do
    echo "--- router $home (${lab_router_kind[$home]})"
    lab_router_rules "$home"
  done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
