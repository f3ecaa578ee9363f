#!/usr/bin/env bash
# Friends in different homes reach each other: kalvreth-node pairs behind the
# NAT lab's routers (tests/integration/nat_lab.sh; nat_lab_test.sh proves the
# routers themselves), every scenario in a fresh lab of its own, several labs
# at a time. A pair connects when sync_with_friend returns the other's list
# both ways, a 64 MiB file arrives with the right BLAKE3, chat arrives both
# ways, and each heartbeat lists the friend with the expected direct flag
# (true direct, false relayed), which the relay's byte counter confirms.
#
#   KALVRETH_NAT_MATRIX=auto (default)  what this build can run: "some"
#       when kalvreth-node takes --dht-bootstrap and --relay and the lab's
#       DHT-node and relay programs are there, else "dht" or "lan"
#   KALVRETH_NAT_MATRIX=some  nine scenarios of the full table, all at once
#       (a few minutes, for every test run): lan, relay upnp x full, full x
#       sym (direct through a symmetric router by its punches), both
#       relayed pairs (prc x sym, sym x prc), no relay sym x sym, a friend
#       relaying for sym x sym, a relay that loses packets, stalls and then
#       drops everything, and a DHT where no node answers
#   KALVRETH_NAT_MATRIX=lan   two nodes behind one router meet by local
#       discovery, directly, no relay bytes
#   KALVRETH_NAT_MATRIX=dht   lan, and a node behind each kind of router
#       reaches a node behind a UPnP router by its mapped address, found on
#       the lab's DHT, no relay at all
#   KALVRETH_NAT_MATRIX=full  lan; all 4x4 router pairs with the lab relay;
#       the ten pairs with an empty relay list (those that need a relay fail
#       with the clear error, the others connect directly); two nodes behind
#       one UPnP router; a third friend behind the UPnP router relaying for
#       symmetric x symmetric, refusing with its relay_for_friends off, and
#       refusing a stranger; the relay's faults; the silent DHT
#   KALVRETH_NAT_JOBS=N       labs at a time (default a third of the cores,
#                             at least 9)
#   KALVRETH_NAT_KEEP=1       keep a failed scenario's folder (and say where)
#   KALVRETH_NAT_ONLY=NAME    run the scenarios whose name contains NAME
#
# The expected paths are below (dial_path). The lab's DHT-node and relay
# commands are KALVRETH_LAB_DHT_NODE and KALVRETH_LAB_RELAY (nat_lab.sh).
# Runs inside a private network namespace (scripts/netns-run.sh).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${KALVRETH_BUILD:-build}" && pwd)
node_bin="$build/kalvreth-node"
relay_bin="$build/kalvreth-relay"
source "$here/assertions.sh"

mib=1048576
# The path of one node's connections to another, by the kinds of the
# dialling and the dialled home (dial_path FROM TO RELAY). A node punches
# only when a relay passes it a call, towards the caller's addresses, and
# its punches name it, so the dialler also tries the port they came from.
# So with the lab relay a symmetric home and a port-restricted or symmetric
# one stay relayed both ways (each one's router lets in only the port it
# sent to, and a symmetric router's port differs for every destination),
# as raw simultaneous open between them fails too; every other dial is
# direct.
# Without a relay (RELAY none) there are no calls: a dial reaches a UPnP
# home (its mapped port) or a full cone (the port the DHT sees its node at),
# or a home whose node itself reaches the dialler directly (its heartbeat
# does within 30 s): that home's router then lets in what comes back to the
# port it sent from, which the dialler learns from the incoming connection.
# Two cone homes keep the port their nodes send from, so once both have
# dialled each other (a first sync, the heartbeats) each router lets the
# other in. A symmetric router's port differs for every destination: only a
# node that it lets reply can learn it.
# A node behind a UPnP router relays for its friends, so a pair with one is
# direct both ways (the friend's registration holds its router open for it).
dial_path() {
  local from=$1 to=$2 relay=$3
  if [ "$relay" == lab ]; then
    case "$from.$to" in
      prc.sym | sym.prc | sym.sym) echo relayed ;;
      *) echo direct ;;
    esac
    return
  fi
  reaches() { [ "$1" == upnp ] || [ "$2" == upnp ] || [ "$2" == full ]; }
  if reaches "$from" "$to" || reaches "$to" "$from" || { [ "$from" != sym ] && [ "$to" != sym ]; }; then
    echo direct
  else
    echo none
  fi
}
# The ends of the error that a failed connect gives (an extended regular
# expression, matched within the reply): nothing answered at the addresses
# tried, the record held no address worth a try (only private ones), the
# relays to try failed or did not have the peer.
no_path_error=${KALVRETH_NAT_NO_PATH_ERROR:-'within 5 s: (no path answered|no address answered|relay unreachable: |relay [0-9a-f]{64}@[0-9.:]+: not registered)'}
# How long a node may take to publish a record that holds its router's
# mapping or its friend's relay (its first put comes as soon as it knows an
# address, a change at most a minute after it), and how long a first sync
# may keep trying after that (a node asks the DHT again for a record it
# already found, or found missing, only after a minute).
record_seconds=${KALVRETH_NAT_RECORD_SECONDS:-150}
connect_seconds=${KALVRETH_NAT_CONNECT_SECONDS:-75}

# ---------------------------------------------------------------- a scenario
# (run as "nat_matrix_test.sh --scenario NAME ARGS..." in a process of its
# own: netns_hosts.sh names its namespaces after the process id)
if [ "${1:-}" == --scenario ]; then
  shift
  work=$(mktemp -d "${KALVRETH_NAT_WORK:-${TMPDIR:-/tmp}}/natlab.XXXXXX")
  source "$here/nat_lab.sh"
  cleanup() {
    lab_cleanup
    # KALVRETH_NAT_KEEP=1 keeps a failed scenario's folder (the nodes'
    # logs, the relay's and the DHT nodes' output) for a look afterwards.
    if [ "${KALVRETH_NAT_KEEP:-0}" == 1 ] && [ "$failed" -ne 0 ]; then
      echo "kept $work"
    else
      rm -rf "$work"
    fi
  }
  trap cleanup EXIT
  trap 'exit 1' INT TERM

  use_dht=${NAT_USE_DHT:-no}
  use_relay_flag=${NAT_RELAY_FLAG:-no}

  # lab_base RELAY(lab|none): the internet with its DHT nodes and, for
  # "lab", the relay; lab_node_args then hold what every node is told: the
  # lab's own servers by IP literal, never the product's defaults.
  relay_running=no
  lab_base() {
    lab_internet_up "$work" || give_up "cannot build the lab's internet"
    lab_counters_up || give_up "cannot count the internet's bytes"
    if [ "$use_dht" == yes ]; then
      lab_dht_up "$build" "$work/dht" || give_up "the lab's DHT nodes did not start"
      lab_node_args+=(--dht-bootstrap "$(lab_dht_bootstrap)")
    fi
    if [ "$1" == lab ]; then
      relay_running=yes
      lab_relay_up "$build" "$work/relay" || give_up "the lab relay did not start"
      lab_node_args+=(--relay "$(lab_relay_arg)")
    elif [ "$use_relay_flag" == yes ]; then
      lab_node_args+=(--relay "")
    fi
  }

  # set_config_field NAME KEY JSON: one field of NAME's configuration.
  set_config_field() {
    local config
    config=$(host_invoke "$1" get_config '{}')
    config=${config#* }
    if grep -q "\"$2\":" <<<"$config"; then
      config=$(sed "s/\"$2\":[a-z0-9\"]*/\"$2\":$3/" <<<"$config")
    else
      config="{\"$2\":$3,${config#\{}"
    fi
    host_invoke "$1" save_config "{\"config\":$config}"
  }

  # meet A B AB BA DEPTH [ERROR] [PATTERN]: the checks of one pair. AB: the
  # path of A's connections to B, BA that of B's to A: direct, relayed, none
  # (the sync gives ERROR, the no-path error unless given) or "-" (never
  # dials). A dials first. DEPTH: full (B downloads 64 MiB from A, and the
  # relay's byte count tells B's path) or light. With PATTERN, first both
  # publish a record after their log's line matching it.
  meet() {
    local a=$1 b=$2 depth=$5 error=${6:-$no_path_error} pattern=${7:-}
    declare -A path=([$1]=$3 [$2]=$4)
    local who friend reply
    if [ "$use_dht" == yes ] && [ -n "$pattern" ]; then
      for who in "$a" "$b"; do
        check "$who has published its record after \"$pattern\"" "" \
          "$(lab_wait_record "$who" "$record_seconds" "$pattern")"
      done
    fi
    for who in "$a" "$b"; do
      friend=$([ "$who" == "$a" ] && echo "$b" || echo "$a")
      case "${path[$who]}" in
        -) ;;
        none)
          check "$who cannot reach $friend: $error" "400 yes" \
            "$(reply=$(lab_sync_friend "$who" "$friend" "$connect_seconds" "$error"); echo "${reply%% *} $(grep -qE -- "$error" <<<"$reply" && echo yes || echo "${reply#* }")")"
          ;;
        *)
          check "$who's sync_with_friend returns $friend's list" \
            "$(host_invoke "$friend" list_mod_files '{"game":"ATS"}')" "$(lab_sync_friend "$who" "$friend" "$connect_seconds")"
          ;;
      esac
    done
    if [ "$depth" == full ] && [ "${path[$b]}" != none ] && [ "${path[$b]}" != - ]; then
      local before after
      before=$(lab_counter relay_bytes)
      check "$b downloads big.scs from $a" "200 null" "$(NETNS_INVOKE_TIMEOUT=600 host_invoke "$b" download_p2p \
        "{\"peerIds\":[\"${!a}\"],\"game\":\"ATS\",\"filename\":\"big.scs\"}")"
      after=$(lab_counter relay_bytes)
      check "big.scs arrives with $a's BLAKE3" "same" \
        "$(same_bytes "${host_dir[$b]}/mods/big.scs" "${host_dir[$a]}/mods/big.scs")"
      # The relay's count tells the path apart independently of the node:
      # a direct download leaves it all but untouched, a relayed one passes
      # every byte of the file through it.
      if [ "$relay_running" == yes ]; then
        local relay_use=little expect=little
        [ "${path[$b]}" == relayed ] && expect=all
        [ $((after - before)) -ge $((64 * mib)) ] && relay_use=all
        [ $((after - before)) -ge $((8 * mib)) ] && [ "$relay_use" != all ] && relay_use="$((after - before)) bytes"
        check "the relay carried $expect of the download" "$expect" "$relay_use"
      fi
    fi
    for who in "$a" "$b"; do
      friend=$([ "$who" == "$a" ] && echo "$b" || echo "$a")
      [ "${path[$who]}" == none ] || [ "${path[$who]}" == - ] && continue
      check "$who sends chat to $friend" "200 null" "$(host_invoke "$who" send_chat \
        "{\"peerId\":\"${!friend}\",\"nickname\":\"$who\",\"message\":\"hello from $who\"}")"
      netns_wait_for "${host_dir[$friend]}/events" "hello from $who" 10
      check "$friend's chat-message-received carries $who's message" "1" \
        "$(grep -A1 '^event: chat-message-received' "${host_dir[$friend]}/events" | grep -c "\"message\":\"hello from $who\"")"
    done
    local flag
    for who in "$a" "$b"; do
      friend=$([ "$who" == "$a" ] && echo "$b" || echo "$a")
      [ "${path[$who]}" == none ] || [ "${path[$who]}" == - ] && continue
      flag=true
      [ "${path[$who]}" == relayed ] && flag=false
      # A heartbeat pass runs every 30 s; the first may precede the path.
      # The friend's own element of the last pass (other friends may be
      # listed beside it).
      local deadline=$((SECONDS + 75)) beat=""
      while [ "$SECONDS" -lt "$deadline" ]; do
        beat=$(grep -A1 '^event: p2p-heartbeat' "${host_dir[$who]}/events" | grep '^data: ' | tail -1 |
          grep -o "\[\"${!friend}\",[a-z]*\]")
        [ "$beat" == "[\"${!friend}\",$flag]" ] && break
        sleep 1
      done
      check "$who's heartbeat lists $friend, direct=$flag" "[\"${!friend}\",$flag]" "$beat"
    done
  }

  # two_friends: A (holding the big file) and B start, publish their
  # records, and become each other's friends.
  two_friends() {
    files A big
    files B
    lab_node_up A
    lab_node_up B
    records A B
    check "A's friends saved" "200 null" "$(host_set_friends A "Bea=$B")"
    check "B's friends saved" "200 null" "$(host_set_friends B "Ana=$A")"
  }

  # records NAME...: each has published a record with what it knows, before
  # any friend looks it up (a lookup that found nothing is not asked again
  # for a minute).
  records() {
    [ "$use_dht" == yes ] || return 0
    local who
    for who in "$@"; do
      check "$who has published its record" "" "$(lab_wait_record "$who" "$record_seconds")"
    done
  }

  # files NAME [BIG]: a small file of NAME's own, and the 64 MiB one.
  files() {
    head -c $((mib + RANDOM)) /dev/urandom >"${host_dir[$1]}/mods/$1.scs"
    [ "${2:-}" == big ] && head -c $((64 * mib)) /dev/urandom >"${host_dir[$1]}/mods/big.scs"
    return 0
  }

  scenario=$1
  shift
  case "$scenario" in
    pair)  # pair KIND_A KIND_B RELAY AB BA DEPTH
      lab_base "$3"
      lab_home_add a "$1" 1 "$work/a" && lab_home_add b "$2" 2 "$work/b" || give_up "cannot build the homes"
      lab_host_add A a 1 "$work/A" && lab_host_add B b 2 "$work/B" || give_up "cannot add the hosts"
      two_friends
      meet A B "$4" "$5" "$6"
      ;;
    lan)  # two hosts behind one port-restricted router
      lab_base "$1"
      lab_home_add a prc 1 "$work/a" || give_up "cannot build the home"
      lab_host_add A a 1 "$work/A" && lab_host_add B a 2 "$work/B" || give_up "cannot add the hosts"
      two_friends
      meet A B direct direct full
      ;;
    upnp-shared)  # two hosts behind one UPnP router, a friend behind another home
      lab_base lab
      lab_home_add u upnp 1 "$work/u" && lab_home_add f prc 2 "$work/f" || give_up "cannot build the homes"
      lab_host_add U1 u 1 "$work/U1" && lab_host_add U2 u 2 "$work/U2" && lab_host_add F f 3 "$work/F" ||
        give_up "cannot add the hosts"
      files U1
      files U2
      files F big
      lab_node_up U1
      # U2 starts once U1 holds the router's forwarding of 58364.
      netns_wait_for "$work/U1/config/kalvreth.log" '\[NET\] UPnP Active: ' 30
      lab_node_up U2
      lab_node_up F
      check "U2's mapping of 58364 is refused" "yes" "$(netns_wait_for "$work/U2/config/kalvreth.log" \
        '\[NET\] UPnP failed (Rejected): ConflictInMappingEntry' 30 && echo yes || tail -5 "$work/U2/config/kalvreth.log")"
      check "the router forwards 58364 to U1 alone" "1" \
        "$(lab_router_rules u | grep -c "dport 58364 dnat ip to $lab_lan.10:58364")"
      records U2 F
      check "U2's friends saved" "200 null" "$(host_set_friends U2 "Fay=$F")"
      check "F's friends saved" "200 null" "$(host_set_friends F "Ugo=$U2")"
      meet F U2 direct direct full
      ;;
    relay-faults)  # a relayed pair while its relay loses packets, stalls, then drops everything
      lab_base lab
      lab_home_add a prc 1 "$work/a" && lab_home_add b sym 2 "$work/b" || give_up "cannot build the homes"
      lab_host_add A a 1 "$work/A" && lab_host_add B b 2 "$work/B" || give_up "cannot add the hosts"
      two_friends
      list_b=$(host_invoke B list_mod_files '{"game":"ATS"}')
      check "A's sync_with_friend returns B's list" "$list_b" "$(lab_sync_friend A B "$connect_seconds")"
      # The relay loses 3 % of its packets, and stops for 3 s in the middle of
      # a download through it: the download goes on and arrives whole.
      lab_relay_fault 3
      before=$(lab_counter relay_bytes)
      NETNS_INVOKE_TIMEOUT=600 host_invoke B download_p2p \
        "{\"peerIds\":[\"$A\"],\"game\":\"ATS\",\"filename\":\"big.scs\"}" >"$work/download.reply" &
      download=$!
      sleep 2
      lab_relay_stall 3
      wait "$download"
      check "B's download through the lossy, stalling relay succeeds" "200 null" "$(cat "$work/download.reply")"
      check "big.scs arrives with A's BLAKE3" "same" "$(same_bytes "$work/B/mods/big.scs" "$work/A/mods/big.scs")"
      check "the relay carried the download" "yes" \
        "$([ $(($(lab_counter relay_bytes) - before)) -ge $((64 * mib)) ] && echo yes || echo no)"
      # The relay drops everything: a sync fails with the clear error within
      # its bound, instead of hanging.
      lab_relay_fault 100
      reply=$(NETNS_INVOKE_TIMEOUT=30 host_invoke A sync_with_friend "{\"peerId\":\"$B\",\"game\":\"ATS\"}")
      check "A's sync through a relay that drops everything fails with the clear error" "400 yes" \
        "${reply%% *} $(grep -qE -- "$no_path_error" <<<"$reply" && echo yes || echo "${reply#* }")"
      # The relay is back: syncs go through it again.
      lab_relay_fault off
      check "A's sync returns B's list once the relay is back" \
        "$(host_invoke B list_mod_files '{"game":"ATS"}')" "$(lab_sync_friend A B "$connect_seconds")"
      check "B's sync returns A's list once the relay is back" \
        "$(host_invoke A list_mod_files '{"game":"ATS"}')" "$(lab_sync_friend B A "$connect_seconds")"
      ;;
    dead-dht)  # no DHT node answers: friends meet on their LAN and through the relay at the first try
      lab_base lab
      # Later arguments win: a bootstrap node that takes everything and
      # answers nothing.
      lab_silent_address 20.0.6.1 || give_up "cannot add the silent DHT address"
      lab_node_args+=(--dht-bootstrap 20.0.6.1:6881)
      lab_home_add a prc 1 "$work/a" && lab_home_add b sym 2 "$work/b" || give_up "cannot build the homes"
      lab_host_add A a 1 "$work/A" && lab_host_add L a 2 "$work/L" && lab_host_add B b 3 "$work/B" ||
        give_up "cannot add the hosts"
      for who in A L B; do
        files "$who"
        lab_node_up "$who"
      done
      for who in A L B; do
        check "$who is registered at the relay" "yes" \
          "$(netns_wait_for "$work/$who/config/kalvreth.log" '\[NET\] Relay registered: ' 30 && echo yes || echo no)"
      done
      check "A's friends saved" "200 null" "$(host_set_friends A "Lia=$L" "Bea=$B")"
      check "L's friends saved" "200 null" "$(host_set_friends L "Ana=$A")"
      check "B's friends saved" "200 null" "$(host_set_friends B "Ana=$A")"
      # One try each (no retries): nothing waits for the DHT.
      for pair in "A L" "L A" "A B" "B A"; do
        set -- $pair
        check "$1's first sync_with_friend returns $2's list" \
          "$(host_invoke "$2" list_mod_files '{"game":"ATS"}')" "$(lab_sync_friend "$1" "$2" 0)"
      done
      check "no DHT node answered anyone" "0" "$(cat "$work"/{A,L,B}/config/kalvreth.log | grep -c '\[NET\] DHT ready')"
      ;;
    friend-relay)  # friend-relay on|off|stranger: C behind the UPnP router relays
      lab_base none
      lab_home_add s1 sym 1 "$work/s1" && lab_home_add s2 sym 2 "$work/s2" && lab_home_add u upnp 3 "$work/u" ||
        give_up "cannot build the homes"
      lab_host_add A s1 1 "$work/A" && lab_host_add B s2 2 "$work/B" && lab_host_add C u 3 "$work/C" ||
        give_up "cannot add the hosts"
      files A big
      files B
      files C
      lab_node_up A
      lab_node_up B
      lab_node_up C
      check "C's relay_for_friends is $1" "200 null" \
        "$(set_config_field C relay_for_friends "$([ "$1" == off ] && echo false || echo true)")"
      if [ "$1" == stranger ]; then
        # D, behind a third symmetric router, is B's friend but not C's.
        lab_home_add s3 sym 4 "$work/s3" || give_up "cannot build D's home"
        lab_host_add D s3 4 "$work/D" || give_up "cannot add D"
        files D
        lab_node_up D
        records B C D
        check "C's friends saved" "200 null" "$(host_set_friends C "Ana=$A" "Bea=$B")"
        check "B's friends saved" "200 null" "$(host_set_friends B "Cai=$C" "Dan=$D")"
        check "D's friends saved" "200 null" "$(host_set_friends D "Bea=$B")"
        # B's record names C's relay, which D may not use.
        check "B publishes C's relay" "" "$(lab_wait_record B "$record_seconds" "\[NET\] Relay registered: $C@")"
        meet D B none none light
      else
        records A B C
        check "C's friends saved" "200 null" "$(host_set_friends C "Ana=$A" "Bea=$B")"
        check "A's friends saved" "200 null" "$(host_set_friends A "Bea=$B" "Cai=$C")"
        check "B's friends saved" "200 null" "$(host_set_friends B "Ana=$A" "Cai=$C")"
        if [ "$1" == on ]; then
          meet A B relayed relayed light "" "\[NET\] Relay registered: $C@"
        else
          meet A B none none light
        fi
      fi
      ;;
    *) give_up "unknown scenario $scenario" ;;
  esac
  if [ "$failed" -ne 0 ]; then
    for name in "${netns_host_names[@]}"; do
      echo "--- $name: node output and last log lines"
      cat "${host_dir[$name]}/node.out"
      tail -20 "${host_dir[$name]}/config/kalvreth.log" 2>/dev/null
    done
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi

# ------------------------------------------------------------ the matrix
for tool in ip nft python3 upnpc curl b3sum /usr/sbin/miniupnpd; do
  command -v "$tool" >/dev/null || give_up "missing $tool (scripts/setup.sh installs it)"
done
[ -x "$node_bin" ] || give_up "missing $node_bin (build it first)"

# What this build offers: the node's flags for the lab's servers, and the
# programs behind the lab's DHT-node and relay commands.
node_help=$("$node_bin" --help 2>&1)
has_dht_flag=no
grep -q -- '--dht-bootstrap' <<<"$node_help" && has_dht_flag=yes
has_relay_flag=no
grep -q -- '--relay' <<<"$node_help" && has_relay_flag=yes
dht_program=${KALVRETH_LAB_DHT_NODE:-$build/kalvreth-dht-lab}
dht_program=${dht_program//\{build\}/$build}
dht_program=${dht_program%% *}
has_dht_program=no
[ -x "$dht_program" ] && has_dht_program=yes
has_relay=no
[ -x "$relay_bin" ] || [ -n "${KALVRETH_LAB_RELAY:-}" ] && has_relay=yes

mode=${KALVRETH_NAT_MATRIX:-auto}
if [ "$mode" == auto ]; then
  mode=lan
  [ "$has_dht_flag" == yes ] && [ "$has_dht_program" == yes ] && mode=dht
  [ "$mode" == dht ] && [ "$has_relay_flag" == yes ] && [ "$has_relay" == yes ] && mode=some
fi
# The scenarios of "some", out of the full table: every kind of router, both
# relayed pairs, a pair that no path joins, a friend relaying.
some=("lan" "relay upnp x full" "relay full x sym" "relay prc x sym" "relay sym x prc" "no relay sym x sym"
  "friend relays sym x sym" "relay faults" "dead dht")
case "$mode" in
  lan) ;;
  dht)
    [ "$has_dht_flag" == yes ] || give_up "the dht matrix needs kalvreth-node's --dht-bootstrap"
    [ "$has_dht_program" == yes ] || give_up "the dht matrix needs the lab's DHT node ($dht_program)"
    ;;
  full | some)
    [ "$has_dht_flag" == yes ] && [ "$has_relay_flag" == yes ] ||
      give_up "the full matrix needs kalvreth-node's --dht-bootstrap and --relay"
    [ "$has_relay" == yes ] && [ "$has_dht_program" == yes ] || give_up "the full matrix needs $relay_bin and $dht_program"
    ;;
  *) give_up "KALVRETH_NAT_MATRIX is auto, lan, dht or full, not $mode" ;;
esac
full_table=$([ "$mode" == full ] || [ "$mode" == some ] && echo yes || echo no)
export NAT_USE_DHT=$([ "$mode" != lan ] && echo yes || echo no)
export NAT_RELAY_FLAG=$has_relay_flag
kinds=(upnp full prc sym)

# The scenarios: NAME|ARGS (after --scenario).
scenarios=()
if [ "$full_table" == yes ]; then
  scenarios+=("lan|lan lab")
else
  scenarios+=("lan|lan none")
fi
if [ "$mode" == dht ]; then
  # No relay at all: the UPnP node's mapped address, published on the DHT,
  # is the only way in, so only the other side dials.
  for kind in "${kinds[@]}"; do
    scenarios+=("dht $kind x upnp|pair $kind upnp none direct - light")
  done
fi
if [ "$full_table" == yes ]; then
  for a in "${kinds[@]}"; do
    for b in "${kinds[@]}"; do
      scenarios+=("relay $a x $b|pair $a $b lab $(dial_path "$a" "$b" lab) $(dial_path "$b" "$a" lab) full")
    done
  done
  for i in "${!kinds[@]}"; do
    for j in "${!kinds[@]}"; do
      [ "$j" -ge "$i" ] || continue
      a=${kinds[$i]}
      b=${kinds[$j]}
      scenarios+=("no relay $a x $b|pair $a $b none $(dial_path "$a" "$b" none) $(dial_path "$b" "$a" none) light")
    done
  done
  scenarios+=("relay faults|relay-faults" "dead dht|dead-dht")
  scenarios+=("upnp shared|upnp-shared" "friend relays sym x sym|friend-relay on"
    "friend relay off|friend-relay off" "stranger at a friend relay|friend-relay stranger")
fi

if [ "$mode" == some ]; then
  chosen=()
  for entry in "${scenarios[@]}"; do
    for name in "${some[@]}"; do
      [ "${entry%%|*}" == "$name" ] && chosen+=("$entry")
    done
  done
  [ ${#chosen[@]} -eq ${#some[@]} ] || give_up "the chosen scenarios are not all in the table"
  scenarios=("${chosen[@]}")
fi

count=0
# The labs mostly wait (for DHT records, heartbeats): more than the cores.
jobs=${KALVRETH_NAT_JOBS:-$(($(nproc) / 3))}
[ -n "${KALVRETH_NAT_JOBS:-}" ] || [ "$jobs" -ge 9 ] || jobs=9
out=$(mktemp -d)
declare -A running=()
trap 'for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null; done; wait; rm -rf "$out"' EXIT
trap 'exit 1' INT TERM

# finish PID STATUS: one scenario's counts into the totals, its output on
# failure.
declare -A output=()
finish() {
  local pid=$1 status=$2 name=${running[$1]} file=${output[$1]} line p f
  unset "running[$pid]"
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$file" | tail -1)
  p=${line%% passed*}
  f=${line#*, }
  f=${f%% failed}
  if [ -z "$line" ]; then p=0 f=1; fi
  [ "$status" -ne 0 ] && [ "$f" -eq 0 ] && f=1
  passed=$((passed + p))
  failed=$((failed + f))
  if [ "$f" -ne 0 ]; then
    echo "=== $name: FAILED"
    cat "$file"
  else
    echo "=== $name: $p passed"
  fi
}

echo "NAT matrix: mode $mode, $jobs at a time"
for entry in "${scenarios[@]}"; do
  name=${entry%%|*}
  [ -n "${KALVRETH_NAT_ONLY:-}" ] && [[ $name != *"$KALVRETH_NAT_ONLY"* ]] && continue
  while [ "${#running[@]}" -ge "$jobs" ]; do
    wait -n -p done_pid
    finish "$done_pid" $?
  done
  count=$((count + 1))
  # shellcheck disable=SC2086
  bash "${BASH_SOURCE[0]}" --scenario ${entry#*|} >"$out/$count" 2>&1 &
  running[$!]=$name
  output[$!]=$out/$count
done
while [ "${#running[@]}" -gt 0 ]; do
  wait -n -p done_pid
  finish "$done_pid" $?
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
