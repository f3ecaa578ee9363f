# The NAT lab (sourced, not run): simulated home routers in network namespaces
# between one simulated internet, for the scripts that prove friends in
# different homes reach each other (nat_lab_test.sh, nat_matrix_test.sh) and
# for bench/reachability_bench.sh.
#
#   internet   one namespace whose bridge inet0 carries 20.0.0.0/8: the probe
#              servers, the relay and the DHT nodes live there, each on an
#              address in a /24 of its own (libtorrent keeps one DHT node per
#              /24, and ignores a few class A networks it calls dark, 11/8
#              among them, hence 20/8).
#   home       a router namespace, its WAN on inet0 at 20.1.N.2, its LAN a
#              bridge lan0 at 192.168.1.1/24; every home uses the same private
#              subnet, its hosts 192.168.1.10 and up with a default route via
#              the router. The router drops unsolicited input on its WAN side.
#   kinds      upnp  miniupnpd (nftables variant) over a port-restricted
#                    masquerade, its tables made by hand as
#                    upnp_router_test.sh does
#              full  port-preserving masquerade, and every UDP port a host
#                    has sent from forwarded back to it (an nft map with a
#                    timeout): anyone may answer
#              prc   port-restricted cone: plain masquerade
#              sym   symmetric: masquerade fully-random, a new public port
#                    for every destination
#
# No namespace has a link to anything outside the lab, and nothing here names
# an address outside it. Hosts are registered with netns_hosts.sh's tables
# (host_ns, host_dir, ...), so its host_start, host_invoke, host_events,
# host_peer_id and host_set_friends drive a node on a home host as on its own
# link. The caller calls lab_cleanup from its exit trap.
#
# Needs: ip, nft, python3, miniupnpd and upnpc (upnp homes), vde_switch and
# wirefilter (lab_delay_wan only).

source "$(dirname "${BASH_SOURCE[0]}")/netns_hosts.sh"

lab_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab_probe="$lab_here/nat_probe.py"
lab_kinds=(upnp full prc sym)
lab_inet="kl-inet-$netns_tag"
lab_lan=192.168.1
lab_upnp_http=5000
# The probe server: two addresses, so that a reply can come from an address
# the router has never seen, and a second port on the first.
lab_probe1=20.0.9.1
lab_probe2=20.0.10.1
lab_probe_port=3478
lab_router_names=()
declare -gA lab_router_ns=() lab_router_kind=() lab_router_wan=() lab_host_home=() lab_wan_link=() lab_home_hosts=()
lab_pids=()
lab_delay_dirs=()

# lab_bg NS LOG COMMAND...: runs COMMAND in NS in the background, its output
# in LOG; lab_cleanup ends it.
lab_bg() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" </dev/null >"$log" 2>&1 &
  lab_pids+=($!)
}

# lab_internet_up DIR: the internet namespace, its bridge, and the probe
# server (its log in DIR).
lab_internet_up() {
  local dir=$1
  ip netns add "$lab_inet" || return 1
  ip -n "$lab_inet" link set lo up
  # Without snooping a bridge floods multicast; the lab's own multicast stays
  # in the homes anyway, and nothing here must wait for a membership report.
  ip -n "$lab_inet" link add inet0 type bridge mcast_snooping 0 || return 1
  ip -n "$lab_inet" link set inet0 up
  ip -n "$lab_inet" addr add 20.0.0.1/8 dev inet0 || return 1
  lab_inet_address "$lab_probe1" && lab_inet_address "$lab_probe2" || return 1
  lab_bg "$lab_inet" "$dir/probe_server.log" python3 -u "$lab_probe" server "$lab_probe1" "$lab_probe2" "$lab_probe_port"
  netns_wait_for "$dir/probe_server.log" 'probe server ready' 10 || { cat "$dir/probe_server.log"; return 1; }
}

# lab_inet_address IP: one more public address in the internet namespace
# (a relay's, a DHT node's, a probe server's).
lab_inet_address() {
  ip -n "$lab_inet" addr add "$1/8" dev inet0
}

# ---- the internet's servers for the product: four DHT nodes, each on a /24
# of its own, and one relay. Their programs come from colleagues' branches;
# each is one variable, so that the lab need not change when they land.
lab_dht_ips=(20.0.1.1 20.0.2.1 20.0.3.1 20.0.4.1)
lab_dht_port=6881
lab_relay_ip=20.0.5.1
lab_relay_port=3340
lab_relay_id=""
lab_relay_pid=""
# KALVRETH_LAB_DHT_NODE: the command of one lab DHT node, with {build},
# {ip}, {port}, {dir} (a folder for its files) and {peers} (the other nodes,
# each as "--peer IP:PORT") filled in; it prints "DHT on IP:PORT" once it
# serves. The default is the test tool kalvreth-dht-lab: each node on a /24
# of its own, so libtorrent's one-node-per-/24 rule stays on.
lab_dht_node=${KALVRETH_LAB_DHT_NODE:-'{build}/kalvreth-dht-lab --listen {ip}:{port} {peers}'}
# KALVRETH_LAB_RELAY: the relay's command, with {build}, {ip}, {port},
# {rate} and {dir} (a folder for its key) filled in; it prints "Relay ID on
# IP:PORT".
lab_relay_cmd=${KALVRETH_LAB_RELAY:-'{build}/kalvreth-relay --listen {ip}:{port} --key-file {dir}/relay.key --rate {rate}'}
# The relay's allowance per sender, KiB/s (KALVRETH_LAB_RELAY_RATE): the
# program's default of 1 MiB/s would make a relayed 64 MiB download and the
# benchmark's ceiling measure that limit rather than the relay; 0 leaves the
# program's default.
lab_relay_rate=${KALVRETH_LAB_RELAY_RATE:-1048576}

# lab_fill TEMPLATE KEY=VALUE...: TEMPLATE with each {KEY} replaced.
lab_fill() {
  local text=$1 pair
  shift
  for pair in "$@"; do text=${text//\{${pair%%=*}\}/${pair#*=}}; done
  printf '%s' "$text"
}

# lab_dht_up BUILD DIR: the four DHT nodes, each told of the other three.
lab_dht_up() {
  local build=$1 dir=$2 ip other peers command i=0
  mkdir -p "$dir"
  for ip in "${lab_dht_ips[@]}"; do
    lab_inet_address "$ip" || return 1
  done
  for ip in "${lab_dht_ips[@]}"; do
    i=$((i + 1))
    peers=""
    for other in "${lab_dht_ips[@]}"; do
      [ "$other" == "$ip" ] || peers+=" --peer $other:$lab_dht_port"
    done
    command=$(lab_fill "$lab_dht_node" "build=$build" "ip=$ip" "port=$lab_dht_port" "dir=$dir" "peers=$peers")
    # The template is a command line of plain words (paths without blanks).
    # shellcheck disable=SC2086
    lab_bg "$lab_inet" "$dir/dht$i.log" $command
  done
  for i in $(seq 1 ${#lab_dht_ips[@]}); do
    netns_wait_for "$dir/dht$i.log" '^DHT on ' 15 || { cat "$dir/dht$i.log"; return 1; }
  done
}

# The nodes' --dht-bootstrap value: every lab DHT node by IP literal.
lab_dht_bootstrap() {
  local ip list=""
  for ip in "${lab_dht_ips[@]}"; do list+="${list:+,}$ip:$lab_dht_port"; done
  echo "$list"
}

# lab_relay_up BUILD DIR: the relay; sets lab_relay_id and lab_relay_pid.
lab_relay_up() {
  local build=$1 dir=$2 command line
  lab_inet_address "$lab_relay_ip" || return 1
  mkdir -p "$dir"
  command=$(lab_fill "$lab_relay_cmd" "build=$build" "ip=$lab_relay_ip" "port=$lab_relay_port" "dir=$dir" \
    "rate=$lab_relay_rate")
  [ "$lab_relay_rate" == 0 ] && command=${command/ --rate 0/}
  # shellcheck disable=SC2086
  lab_bg "$lab_inet" "$dir/relay.log" $command
  lab_relay_pid=${lab_pids[-1]}
  netns_wait_for "$dir/relay.log" '^Relay [0-9a-f]\{64\} on ' 15 || { cat "$dir/relay.log"; return 1; }
  line=$(grep -m1 '^Relay ' "$dir/relay.log")
  lab_relay_id=$(awk '{print $2}' <<<"$line")
}

# The nodes' --relay value for the lab relay.
lab_relay_arg() { echo "$lab_relay_id@$lab_relay_ip:$lab_relay_port"; }

# lab_relay_fault PERCENT|off: the relay loses PERCENT of its packets at
# random, in both directions (100: all of them), or none again. (Counted
# before they are lost: the counters' chains come first.)
lab_relay_fault() {
  ip netns exec "$lab_inet" nft delete table inet lab_relay_fault 2>/dev/null
  [ "$1" == off ] && return 0
  local lose="numgen random mod 100 < $1 drop"
  [ "$1" -ge 100 ] && lose="drop"
  ip netns exec "$lab_inet" nft -f - <<NFT
table inet lab_relay_fault {
  chain input {
    type filter hook input priority 10; policy accept;
    ip daddr $lab_relay_ip $lose
  }
  chain output {
    type filter hook output priority 10; policy accept;
    ip saddr $lab_relay_ip $lose
  }
}
NFT
}

# lab_silent_address IP: an address in the internet that takes every packet
# and answers none (a DHT node that has gone away).
lab_silent_address() {
  lab_inet_address "$1" || return 1
  ip netns exec "$lab_inet" nft -f - <<NFT
table inet lab_silent {
  chain input {
    type filter hook input priority 10; policy accept;
    ip daddr $1 drop
  }
}
NFT
}

# lab_relay_stall SECONDS: the relay stops for SECONDS (what comes for it
# meanwhile waits in its socket), in the background.
lab_relay_stall() {
  kill -STOP "$lab_relay_pid" && { sleep "$1"; kill -CONT "$lab_relay_pid"; } &
}

# lab_counters_up: byte counters in the internet: relay_bytes for everything
# to or from the relay's address, direct_bytes for what one home's WAN sends
# straight to another's. A frame is counted where it leaves its router's
# link ("w" ports), once, also when lab_delay_wan has put a delay bridge and
# the wire filter's taps on its way.
lab_counters_up() {
  ip netns exec "$lab_inet" nft -f - <<NFT
table inet lab_count {
  counter relay_bytes {
  }
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr $lab_relay_ip counter name relay_bytes
  }
  chain output {
    type filter hook output priority 0; policy accept;
    ip saddr $lab_relay_ip counter name relay_bytes
  }
}
table bridge lab_count {
  counter direct_bytes {
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "w*" ip saddr 20.1.0.0/16 ip daddr 20.1.0.0/16 counter name direct_bytes
  }
}
NFT
}

# lab_counter NAME: the bytes counted so far (relay_bytes, direct_bytes).
lab_counter() {
  local family=inet
  [ "$1" == direct_bytes ] && family=bridge
  ip netns exec "$lab_inet" nft list counter "$family" lab_count "$1" | grep -o 'bytes [0-9]*' | awk '{print $2}'
}

# lab_router_nft KIND: the router's whole ruleset.
lab_router_nft() {
  local masquerade="masquerade"
  [ "$1" == sym ] && masquerade="masquerade fully-random"
  if [ "$1" == upnp ]; then
    # The chains miniupnpd writes into, under the names it looks for by
    # default; the forward chain lets in only what the daemon accepts.
    cat <<NFT
table inet filter {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan" accept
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
    oifname "wan" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
    return
  fi
  local cone_in="" cone_learn=""
  if [ "$1" == full ]; then
    # Every UDP port a LAN host sends from, and that host, for two minutes
    # after its last packet: a packet to that public port from anyone is
    # handed to the host. Masquerade keeps the host's port while no other
    # host holds it, so the public port is the host's own.
    cone_in='  map cone {
    type inet_service : ipv4_addr; flags dynamic,timeout; timeout 120s;
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    iifname "wan" meta l4proto udp dnat ip to udp dport map @cone
  }'
    cone_learn='    iifname "lan0" oifname "wan" meta l4proto udp update @cone { udp sport timeout 120s : ip saddr }'
  fi
  cat <<NFT
table inet lab {
$cone_in
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
$cone_learn
    ct state established,related accept
    iifname "lan0" oifname "wan" accept
    ct status dnat accept
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" $masquerade
  }
}
NFT
}

# lab_home_add HOME KIND INDEX DIR: a router namespace of KIND (upnp, full,
# prc, sym) with WAN address 20.1.INDEX.2 on the internet's bridge and an
# empty LAN; DIR holds the router's files (the UPnP daemon's configuration
# and log).
lab_home_add() {
  local home=$1 kind=$2 index=$3 dir=$4
  local ns="kl-$home-$netns_tag" wan="20.1.$index.2" outer="w$index"
  mkdir -p "$dir"
  ip netns add "$ns" || return 1
  lab_router_names+=("$home")
  lab_router_ns[$home]=$ns
  lab_router_kind[$home]=$kind
  lab_router_wan[$home]=$wan
  lab_wan_link[$home]=$outer
  ip -n "$ns" link set lo up
  ip -n "$lab_inet" link add "$outer" type veth peer name wan netns "$ns" || return 1
  ip -n "$lab_inet" link set "$outer" master inet0 || return 1
  ip -n "$lab_inet" link set "$outer" up
  ip -n "$ns" addr add "$wan/8" dev wan || return 1
  ip -n "$ns" link set wan up
  ip -n "$ns" link add lan0 type bridge mcast_snooping 0 || return 1
  ip -n "$ns" addr add "$lab_lan.1/24" dev lan0 || return 1
  ip -n "$ns" link set lan0 up
  ip netns exec "$ns" sysctl -q -w net.ipv4.ip_forward=1 || return 1
  # Where br_netfilter is loaded, bridged LAN frames would otherwise cross
  # the router's IP hooks a second time and meet its NAT and filter rules.
  if ip netns exec "$ns" test -e /proc/sys/net/bridge/bridge-nf-call-iptables; then
    ip netns exec "$ns" sysctl -q -w net.bridge.bridge-nf-call-iptables=0 || return 1
  fi
  lab_router_nft "$kind" | ip netns exec "$ns" nft -f - || return 1
  [ "$kind" == upnp ] || return 0
  # The daemon refuses a private or reserved external address: the WAN's
  # public-looking literal is its ext_ip. Mappings only for LAN hosts and
  # unprivileged ports; one port per mapping, the same outside and inside.
  cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=wan
ext_ip=$wan
listening_ip=lan0
http_port=$lab_upnp_http
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3f6d2a90-5b1c-4e7d-8a2f-0c9b$(printf '%08x' "$index")
allow 1024-65535 $lab_lan.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  lab_bg "$ns" "$dir/miniupnpd.log" /usr/sbin/miniupnpd -f "$dir/miniupnpd.conf" -d -P "$dir/miniupnpd.pid"
  netns_wait_for "$dir/miniupnpd.log" 'HTTP listening' 10 || { cat "$dir/miniupnpd.log"; return 1; }
}

# lab_host_add NAME HOME INDEX DIR: a host namespace on HOME's LAN at
# 192.168.1.(10+INDEX), default route via the router, registered for
# netns_hosts.sh's helpers. INDEX must be unique in the whole lab (it names
# the router-side link); the address only within the home.
lab_host_add() {
  local name=$1 home=$2 index=$3 dir=$4
  local ns="kl-$name-$netns_tag" router=${lab_router_ns[$2]} outer="h$index"
  # Hosts are counted per home: the n-th is 192.168.1.(10+n-1).
  local count=${lab_home_hosts[$home]:-0}
  local address="$lab_lan.$((10 + count))"
  lab_home_hosts[$home]=$((count + 1))
  ip netns add "$ns" || return 1
  host_ns[$name]=$ns
  host_dir[$name]=$dir
  host_index[$name]=$index
  lab_host_home[$name]=$home
  netns_host_names+=("$name")
  mkdir -p "$dir/config" "$dir/mods" "$dir/home"
  ip -n "$router" link add "$outer" type veth peer name eth0 netns "$ns" || return 1
  ip -n "$router" link set "$outer" master lan0 || return 1
  ip -n "$router" link set "$outer" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$address/24" dev eth0 || return 1
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$lab_lan.1" || return 1
  # Local discovery's group traffic stays on the LAN rather than following
  # the default route (the same route netns_hosts.sh gives its hosts).
  ip -n "$ns" route add 224.0.0.0/4 dev eth0 || return 1
}

# lab_probe_kind NAME PORT: the probe's line about NAME's router, learnt from
# local ports PORT, PORT+1 and PORT+2.
lab_probe_kind() {
  host_exec "$1" python3 "$lab_probe" kind "$lab_probe1:$lab_probe_port" "$lab_probe2:$lab_probe_port" "$2"
}

# lab_probe_filter NAME PORT: the filtering checks from PORT alone.
lab_probe_filter() {
  host_exec "$1" python3 "$lab_probe" filter "$lab_probe1:$lab_probe_port" "$lab_probe2:$lab_probe_port" "$2"
}

# lab_punch NAME PORT ME PEER SECONDS: one side of a raw UDP simultaneous
# open through the probe server's rendezvous; prints open or closed.
lab_punch() {
  host_exec "$1" python3 "$lab_probe" punch "$lab_probe1:$lab_probe_port" "$2" "$3" "$4" "$5"
}

# lab_upnp_map NAME PORT: asks NAME's router (by its description's address,
# which spares the search's wait) to forward UDP PORT to NAME's same port;
# prints upnpc's output.
lab_upnp_map() {
  local home=${lab_host_home[$1]} address
  address=$(host_exec "$1" ip -4 -o addr show dev eth0 | awk '{print $4}' | cut -d/ -f1)
  host_exec "$1" upnpc -u "http://$lab_lan.1:$lab_upnp_http/rootDesc.xml" -a "$address" "$2" "$2" UDP 2>&1
}

# lab_router_rules HOME: the router's current ruleset (what the UPnP daemon
# wrote, the full cone's learnt ports).
lab_router_rules() {
  ip netns exec "${lab_router_ns[$1]}" nft list ruleset
}

# lab_delay_wan HOME MS: MS milliseconds more each way on HOME's WAN link.
# The kernel here has no netem: the link's internet end moves from inet0 to
# a bridge of its own with tap A, a VDE hub joins A to a wirefilter that
# delays both directions, and the wirefilter's other end, tap B, sits on
# inet0.
lab_delay_wan() {
  local home=$1 ms=$2 dir=$3 outer=${lab_wan_link[$1]}
  local br="d$outer" tap_a="ta$outer" tap_b="tb$outer"
  mkdir -p "$dir"
  ip -n "$lab_inet" link add "$br" type bridge || return 1
  ip -n "$lab_inet" tuntap add dev "$tap_a" mode tap || return 1
  ip -n "$lab_inet" tuntap add dev "$tap_b" mode tap || return 1
  ip -n "$lab_inet" link set "$outer" nomaster
  ip -n "$lab_inet" link set "$outer" master "$br" || return 1
  ip -n "$lab_inet" link set "$tap_a" master "$br" || return 1
  ip -n "$lab_inet" link set "$tap_b" master inet0 || return 1
  local link
  for link in "$br" "$tap_a" "$tap_b"; do ip -n "$lab_inet" link set "$link" up; done
  ip netns exec "$lab_inet" vde_switch --daemon --hub --tap "$tap_a" --sock "$dir/switch" \
    --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1 || return 1
  lab_delay_dirs+=("$dir")
  # setsid: wirefilter reads its console from standard input and would stop
  # on a closed one; "sleep infinity" keeps it open. Its process group is
  # ended by lab_cleanup.
  ip netns exec "$lab_inet" setsid -f sh -c \
    "echo \$\$ >'$dir/wirefilter.pid'; sleep infinity | wirefilter -v '$dir/switch:tap://$tap_b' -d $ms" \
    </dev/null >"$dir/wirefilter.log" 2>&1 || return 1
  netns_wait_for "$dir/wirefilter.pid" . 5
}

# ---- nodes on the lab's hosts (node_bin set by the caller)
# lab_node_args: what every node is told besides its folders: the lab's own
# DHT nodes and relays by IP literal, never the product's defaults.
lab_node_args=()

# lab_node_up NAME: configuration, start, id (into the variable NAME), and
# its events followed into DIR/events.
lab_node_up() {
  host_write_config "$1"
  host_start "$1" "${lab_node_args[@]}" || give_up "node $1 did not start"
  local id
  id=$(host_peer_id "$1") || give_up "$1 wrote no local_peer_id"
  printf -v "$1" '%s' "$id"
  host_wait_node "$1" || give_up "$1's node did not start"
  host_events "$1" "${host_dir[$1]}/events"
}

# lab_sync_friend FROM TO SECONDS [ERROR]: FROM's sync_with_friend with TO
# (whose id is in the variable TO), repeated until it succeeds, or its reply
# matches ERROR (an extended regular expression) when one is given, for at most SECONDS (a node that just
# started may not have published its address yet); prints the last reply.
lab_sync_friend() {
  local reply deadline=$((SECONDS + $3))
  while :; do
    reply=$(host_invoke "$1" sync_with_friend "{\"peerId\":\"${!2}\",\"game\":\"ATS\"}")
    [ "${reply%% *}" == 200 ] && break
    [ -n "${4:-}" ] && grep -qE -- "$4" <<<"$reply" && break
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 1
  done
  echo "$reply"
}

# lab_published_after NAME [PATTERN]: succeeds once NAME's log holds a
# "DHT record published" line after its first line matching PATTERN (a
# grep pattern), or any such line without PATTERN.
lab_published_after() {
  local log=${host_dir[$1]}/config/kalvreth.log from=1
  if [ -n "${2:-}" ]; then
    from=$(grep -n -m1 -- "$2" "$log" 2>/dev/null | cut -d: -f1)
    [ -n "$from" ] || return 1
  fi
  tail -n +"$from" "$log" 2>/dev/null | grep -q '\[NET\] DHT record published'
}

# lab_wait_record NAME SECONDS [PATTERN]: waits until NAME has published a
# record that holds what it knows: after its router's answer to its
# mapping on a UPnP home (a node publishes its first record as soon as it knows one address,
# and a change at most a minute after its previous put), after PATTERN's
# line when given. Prints what it waited for when it gives up.
lab_wait_record() {
  local name=$1 deadline=$((SECONDS + $2)) pattern=${3:-}
  if [ -z "$pattern" ] && [ "${lab_router_kind[${lab_host_home[$name]}]}" == upnp ]; then
    pattern='\[NET\] UPnP \(Active\|failed\)'
  fi
  until lab_published_after "$name" "$pattern"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$name published no record${pattern:+ after \"$pattern\"} within $2 s"
      return 1
    fi
    sleep 1
  done
}

# lab_own_pids NS: the processes still inside a namespace this lab made
# (all of them started by this lab).
lab_own_pids() {
  ip netns pids "$1" 2>/dev/null
}

lab_cleanup() {
  local pid dir ns
  for pid in "${lab_pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${lab_pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  for dir in "${lab_delay_dirs[@]}"; do
    pid=$(cat "$dir/wirefilter.pid" 2>/dev/null) && [ -n "$pid" ] && kill -- "-$pid" 2>/dev/null
    pid=$(cat "$dir/switch.pid" 2>/dev/null) && [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  # Whatever a node or tool left running inside the lab's own namespaces.
  for ns in "$lab_inet" "${lab_router_ns[@]}" "${host_ns[@]}"; do
    for pid in $(lab_own_pids "$ns"); do kill -KILL "$pid" 2>/dev/null; done
  done
  hosts_cleanup
  for ns in "${lab_router_ns[@]}"; do
    ip netns del "$ns" 2>/dev/null
  done
  ip netns del "$lab_inet" 2>/dev/null
  return 0
}
