# Hosts on one private link for the scripts that run several peer-to-peer
# nodes (sourced, not run). Each host is a network namespace of its own, joined
# to a bridge in the caller's namespace by a veth pair, with an address in
# 10.77.0.0/24 and the multicast route that local discovery sends its group
# traffic by. Each host runs one kalvreth-node with its own configuration and
# mod folders, and is driven only over that node's web API (curl inside the
# host's namespace). Nothing here has a route off the link.
#
# Needs: ip (iproute2), curl. The caller sets node_bin (the kalvreth-node
# program) and calls hosts_cleanup from its exit trap; NETNS_MTU, when set,
# is the MTU of every host's link (up to 65535; the default is Ethernet's).

source "$(dirname "${BASH_SOURCE[0]}")/node_config.sh"

# /run/netns is shared by the whole machine: names carry the caller's pid.
netns_tag=$$
netns_bridge="kvbr$netns_tag"
netns_subnet=10.77.0
netns_web=127.0.0.1:58365
declare -gA host_ns=() host_dir=() host_pid=() host_token=() host_sse=() host_index=()
netns_host_names=()

hosts_network_up() {
  # Without snooping the bridge floods the discovery group to every port,
  # whether or not a membership report has been seen yet.
  ip link add name "$netns_bridge" type bridge mcast_snooping 0 || return 1
  ip link set "$netns_bridge" up
}

# host_add NAME INDEX DIR [MTU]: the namespace, its link and address; DIR
# holds the host's files (config/, mods/, home/, node.out, events). MTU: this
# host's link (default NETNS_MTU).
host_add() {
  local name=$1 index=$2 dir=$3 mtu=${4:-${NETNS_MTU:-}}
  local ns="kv-$name-$netns_tag" outer="kvh$index-$netns_tag" inner="kvi$index-$netns_tag"
  ip netns add "$ns" || return 1
  host_ns[$name]=$ns
  host_dir[$name]=$dir
  host_index[$name]=$index
  netns_host_names+=("$name")
  mkdir -p "$dir/config" "$dir/mods" "$dir/home"
  ip link add "$outer" type veth peer name "$inner" || return 1
  ip link set "$inner" netns "$ns" || return 1
  ip -n "$ns" link set "$inner" name eth0 || return 1
  if [ -n "$mtu" ]; then
    ip link set "$outer" mtu "$mtu" || return 1
    ip -n "$ns" link set eth0 mtu "$mtu" || return 1
  fi
  ip link set "$outer" master "$netns_bridge" || return 1
  ip link set "$outer" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$netns_subnet.$((10 + index))/24" dev eth0 || return 1
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0 || return 1
}

host_address() { echo "$netns_subnet.$((10 + ${host_index[$1]}))"; }

# The bridge-side end of the host's link: shaping it limits what the bridge
# hands to the host (its downloads); shaping the host's eth0 limits what it
# sends (what it serves).
host_outer_link() { echo "kvh${host_index[$1]}-$netns_tag"; }

host_exec() {  # host_exec NAME COMMAND...
  local ns=${host_ns[$1]}
  shift
  ip netns exec "$ns" "$@"
}

# host_write_config NAME: a configuration whose ATS folder is the host's mods
# folder, friends only, no friends yet.
host_write_config() {
  local dir=${host_dir[$1]}
  write_node_config "$dir/config" "$dir/mods"
}

netns_wait_for() {  # netns_wait_for FILE PATTERN SECONDS
  local _
  for _ in $(seq 1 $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# host_start NAME [ARG...]: starts the node (ARGs added to its command line)
# and waits for its web interface; the token comes from the address it prints.
host_start() {
  local name=$1 dir=${host_dir[$1]}
  shift
  : >"$dir/node.out"
  ip netns exec "${host_ns[$name]}" env HOME="$dir/home" "$node_bin" --config-dir "$dir/config" \
    --listen "$netns_web" "$@" >>"$dir/node.out" 2>&1 &
  host_pid[$name]=$!
  if ! netns_wait_for "$dir/node.out" '^Web UI: ' 30; then
    echo "kalvreth-node on $name did not start:"
    cat "$dir/node.out"
    return 1
  fi
  local url
  url=$(grep -m1 '^Web UI: ' "$dir/node.out")
  host_token[$name]=${url##*token=}
}

# host_stop NAME [SIGNAL]: stops the node (SIGTERM, or e.g. KILL) and waits.
host_stop() {
  local pid=${host_pid[$1]:-}
  [ -n "$pid" ] || return 0
  kill -"${2:-TERM}" "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  host_pid[$1]=""
}

# host_invoke NAME COMMAND JSON -> "STATUS BODY" (STATUS 000 when the node did
# not answer within NETNS_INVOKE_TIMEOUT seconds, default 120).
host_invoke() {
  local name=$1 body
  body=$(mktemp "${host_dir[$name]}/body.XXXXXX")
  ip netns exec "${host_ns[$name]}" curl -s -m "${NETNS_INVOKE_TIMEOUT:-120}" -o "$body" -w '%{http_code}' \
    -X POST -H "Authorization: Bearer ${host_token[$name]}" -H 'Content-Type: application/json' \
    --data-binary "$3" "http://$netns_web/api/invoke/$2"
  printf ' %s' "$(cat "$body")"
  rm -f "$body"
}

# host_events NAME FILE: follows the node's event stream into FILE.
host_events() {
  local name=$1
  host_sse_stop "$name"
  : >"$2"
  ip netns exec "${host_ns[$name]}" curl -s -N -H "Authorization: Bearer ${host_token[$name]}" \
    "http://$netns_web/api/events" >>"$2" 2>/dev/null &
  host_sse[$name]=$!
}

host_sse_stop() {
  local pid=${host_sse[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  host_sse[$1]=""
}

# host_peer_id NAME: waits until the node has written its id into the
# configuration (the node starts a moment after the web interface).
host_peer_id() {
  local _ reply id
  for _ in $(seq 1 100); do
    reply=$(host_invoke "$1" get_config '{}')
    id=$(printf '%s' "$reply" | grep -o '"local_peer_id":"[0-9a-f]\{64\}"' | cut -d'"' -f4)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# host_wait_node NAME: waits for the start line of the node in its log, so
# that the router accepts connections.
host_wait_node() {
  netns_wait_for "${host_dir[$1]}/config/kalvreth.log" '\[P2P\] Node started' 30
}

# host_set_friends NAME NICK=ID...: replaces the friends list through
# get_config and save_config.
host_set_friends() {
  local name=$1 friends="" entry config
  shift
  for entry in "$@"; do
    [ -n "$friends" ] && friends+=","
    friends+="{\"nickname\":\"${entry%%=*}\",\"peer_id\":\"${entry#*=}\"}"
  done
  config=$(host_invoke "$name" get_config '{}')
  config=${config#* }
  config=$(printf '%s' "$config" | sed "s/\"friends\":\[[^]]*\]/\"friends\":[$friends]/")
  host_invoke "$name" save_config "{\"config\":$config}"
}

hosts_cleanup() {
  local name
  for name in "${netns_host_names[@]}"; do
    host_sse_stop "$name"
    host_stop "$name" KILL
  done
  for name in "${netns_host_names[@]}"; do
    ip netns del "${host_ns[$name]}" 2>/dev/null
  done
  ip link del "$netns_bridge" 2>/dev/null
  return 0
}
