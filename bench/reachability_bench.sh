#!/usr/bin/env bash
# How well friends in different homes reach each other, in the NAT lab of
# tests/integration/nat_lab.sh (simulated home routers of four kinds on one
# simulated internet with the lab's DHT nodes and relay):
#   (a) per pair of router kinds, over BENCH_TRIALS fresh labs: connect
#       success %, time to connect (median, p90) cold (the first
#       sync_with_friend of two nodes that just started) and warm (the next
#       one), and the share of connections that went direct, with
#       BENCH_DELAY_MS added each way on every router's WAN link (a VDE wire
#       filter: the kernel here has no netem);
#   (b) a BENCH_MIB file's throughput direct (full cone x full cone) and
#       relayed (symmetric x symmetric) on the same delayed links, and their
#       ratio;
#   (c) the relay's ceiling: 1, 4 and 16 relayed pairs downloading at once,
#       no added delay: MB/s through the relay, its CPU milliseconds per MB,
#       its peak memory (VmHWM).
# Whether a connection went direct is read from the relay's byte counter
# in the lab's internet, not from the node.
#
#   bench/reachability_bench.sh   (as root)
#     BENCH_TRIALS=5 BENCH_MIB=64 BENCH_DELAY_MS=25 BENCH_CEILING="1 4 16"
#     BENCH_PARTS="connect throughput ceiling" BENCH_DIR=/var/tmp
#
# Needs kalvreth-node with --dht-bootstrap and --relay, the relay program and
# the lab's DHT node (kalvreth-relay and kalvreth-dht-lab, or the commands
# KALVRETH_LAB_DHT_NODE and
# KALVRETH_LAB_RELAY of nat_lab.sh) from $KALVRETH_BUILD (default build/),
# and what scripts/setup.sh installs for the lab. Prints "lab rtt" first:
# the measured round trip of one delayed link, which grows when the CPUs are
# busy, so that the times are read against it.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${KALVRETH_BUILD:-$root/build}" && pwd)
node_bin=$build/kalvreth-node
trials=${BENCH_TRIALS:-5}
size_mib=${BENCH_MIB:-64}
delay_ms=${BENCH_DELAY_MS:-25}
ceiling_counts=${BENCH_CEILING:-1 4 16}
parts=${BENCH_PARTS:-connect throughput ceiling}
mib=1048576
kinds=(upnp full prc sym)

if [ "${KALVRETH_NETNS:-}" != "1" ]; then
  missing=()
  [ -x "$node_bin" ] || missing+=("$node_bin")
  help=$("$node_bin" --help 2>&1)
  grep -q -- --dht-bootstrap <<<"$help" || missing+=("kalvreth-node --dht-bootstrap")
  grep -q -- --relay <<<"$help" || missing+=("kalvreth-node --relay")
  [ -x "$build/kalvreth-relay" ] || [ -n "${KALVRETH_LAB_RELAY:-}" ] || missing+=("$build/kalvreth-relay")
  [ -x "$build/kalvreth-dht-lab" ] || [ -n "${KALVRETH_LAB_DHT_NODE:-}" ] || missing+=("$build/kalvreth-dht-lab")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "reachability_bench: this build lacks ${missing[*]}" >&2
    exit 1
  fi
  exec "$root/scripts/netns-run.sh" bash "${BASH_SOURCE[0]}" "$@"
fi

source "$root/tests/integration/assertions.sh"

# ---------------------------------------------------------------- one run
# (a process of its own per lab: netns_hosts.sh names namespaces after it)
if [ "${1:-}" == --run ]; then
  shift
  work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/kvreach.XXXXXX")
  source "$root/tests/integration/nat_lab.sh"
  trap 'lab_cleanup; rm -rf "$work"' EXIT
  trap 'exit 1' INT TERM
  lab_internet_up "$work" || give_up "cannot build the lab's internet"
  lab_counters_up || give_up "cannot count the internet's bytes"
  no_path=${KALVRETH_NAT_NO_PATH_ERROR:-no path answered}

  # servers_up: the lab's DHT nodes and relay, and the nodes told of them.
  servers_up() {
    lab_dht_up "$build" "$work/dht" || give_up "the lab's DHT nodes did not start"
    lab_relay_up "$build" "$work/relay" || give_up "the lab relay did not start"
    lab_node_args=(--dht-bootstrap "$(lab_dht_bootstrap)" --relay "$(lab_relay_arg)")
  }

  now_ms() { echo $(($(date +%s%N) / 1000000)); }

  # pair_up N KIND_A KIND_B DELAY: homes aN and bN, hosts AN (with
  # big.scs, and the 4 MiB probe.scs) and BN, friends both ways; DELAY ms
  # on both WAN links.
  pair_up() {
    local n=$1
    lab_home_add "a$n" "$2" $((2 * n - 1)) "$work/a$n" && lab_home_add "b$n" "$3" $((2 * n)) "$work/b$n" ||
      give_up "cannot build the homes of pair $n"
    lab_host_add "A$n" "a$n" $((2 * n - 1)) "$work/A$n" && lab_host_add "B$n" "b$n" $((2 * n)) "$work/B$n" ||
      give_up "cannot add the hosts of pair $n"
    if [ "$4" -gt 0 ]; then
      lab_delay_wan "a$n" "$4" "$work/delay.a$n" && lab_delay_wan "b$n" "$4" "$work/delay.b$n" ||
        give_up "cannot delay pair $n's links"
    fi
    [ -e "$work/big.scs" ] || head -c $((size_mib * mib)) /dev/urandom >"$work/big.scs"
    [ -e "$work/probe.scs" ] || head -c $((4 * mib)) /dev/urandom >"$work/probe.scs"
    cp "$work/big.scs" "$work/probe.scs" "$work/A$n/mods/"
    lab_node_up "A$n"
    lab_node_up "B$n"
    local a_name="A$n" b_name="B$n"
    host_set_friends "A$n" "Bea=${!b_name}" >/dev/null
    host_set_friends "B$n" "Ana=${!a_name}" >/dev/null
  }

  # download N: B_N fetches big.scs from A_N; prints "MS RELAY_BYTES", or
  # "failed" with the reply.
  download() {
    local n=$1 start reply before after a_name="A$1"
    local a_id=${!a_name}
    before=$(lab_counter relay_bytes)
    start=$(now_ms)
    reply=$(NETNS_INVOKE_TIMEOUT=900 host_invoke "B$n" download_p2p \
      "{\"peerIds\":[\"$a_id\"],\"game\":\"ATS\",\"filename\":\"big.scs\"}")
    local ms=$(($(now_ms) - start))
    after=$(lab_counter relay_bytes)
    if [ "$reply" != "200 null" ] || [ "$(same_bytes "$work/B$n/mods/big.scs" "$work/big.scs")" != same ]; then
      echo "failed $reply"
    else
      echo "$ms $((after - before))"
    fi
  }

  case "$1" in
    rtt)  # one delayed link's round trip: host to the internet's own address
      lab_home_add a1 prc 1 "$work/a1" && lab_host_add A1 a1 1 "$work/A1" || give_up "cannot build the home"
      lab_delay_wan a1 "$delay_ms" "$work/delay.a1" || give_up "cannot delay the link"
      host_exec A1 ping -c 20 -i 0.1 -q 20.0.0.1 | grep -o 'rtt.*' | sed 's/^/RTT /'
      ;;
    connect)  # connect KIND_A KIND_B
      servers_up
      pair_up 1 "$2" "$3" "$delay_ms"
      start=$(now_ms)
      cold=$(lab_sync_friend A1 B1 120 "$no_path")
      cold_ms=$(($(now_ms) - start))
      [ "${cold%% *}" == 200 ] || { echo "RESULT failed - - none"; exit 0; }
      start=$(now_ms)
      warm=$(lab_sync_friend A1 B1 120 "$no_path")
      warm_ms=$(($(now_ms) - start))
      # The path: a direct download of 4 MiB leaves the relay's count all
      # but untouched, a relayed one passes all of it.
      lab_sync_friend B1 A1 120 "$no_path" >/dev/null
      before=$(lab_counter relay_bytes)
      host_invoke B1 download_p2p "{\"peerIds\":[\"$A1\"],\"game\":\"ATS\",\"filename\":\"probe.scs\"}" >/dev/null
      after=$(lab_counter relay_bytes)
      path=direct
      [ $((after - before)) -ge $((2 * mib)) ] && path=relayed
      [ "${warm%% *}" == 200 ] || warm_ms=-
      echo "RESULT ok $cold_ms $warm_ms $path"
      ;;
    throughput)  # throughput KIND_A KIND_B
      servers_up
      pair_up 1 "$2" "$3" "$delay_ms"
      lab_sync_friend B1 A1 120 "$no_path" >/dev/null
      echo "THROUGHPUT $(download 1)"
      ;;
    ceiling)  # ceiling N: N symmetric x symmetric pairs at once
      servers_up
      for n in $(seq 1 "$2"); do pair_up "$n" sym sym 0; done
      for n in $(seq 1 "$2"); do lab_sync_friend "B$n" "A$n" 120 "$no_path" >/dev/null; done
      read -r _ _ _ _ _ _ _ _ _ _ _ _ _ ut st _ <"/proc/$lab_relay_pid/stat"
      cpu_before=$((ut + st))
      before=$(lab_counter relay_bytes)
      start=$(now_ms)
      pids=()
      for n in $(seq 1 "$2"); do
        download "$n" >"$work/download.$n" &
        pids+=($!)
      done
      wait "${pids[@]}"
      ms=$(($(now_ms) - start))
      after=$(lab_counter relay_bytes)
      read -r _ _ _ _ _ _ _ _ _ _ _ _ _ ut st _ <"/proc/$lab_relay_pid/stat"
      cpu_ticks=$((ut + st - cpu_before))
      failures=$(grep -c '^failed' "$work"/download.* | awk -F: '{s += $2} END {print s}')
      hwm=$(awk '/VmHWM/ {print $2}' "/proc/$lab_relay_pid/status")
      echo "CEILING $ms $((after - before)) $cpu_ticks $(getconf CLK_TCK) $hwm $failures"
      ;;
    *) give_up "unknown run $1" ;;
  esac
  exit 0
fi

# ------------------------------------------------------------ the report
run() { bash "${BASH_SOURCE[0]}" --run "$@" 2>&1; }

# percentile P VALUES...: the P-th percentile (nearest rank) of VALUES.
percentile() {
  local p=$1
  shift
  [ $# -gt 0 ] || { echo -; return; }
  printf '%s\n' "$@" | sort -n | awk -v p="$p" '{v[NR] = $1} END {r = int((p * NR + 99) / 100); if (r < 1) r = 1; print v[r]}'
}

echo "reachability bench: $trials trials per pair, $size_mib MiB, ${delay_ms} ms each way on every WAN link"
echo "lab $(run rtt | grep '^RTT' | cut -d' ' -f2-) (one delayed link; expected about $((2 * delay_ms)) ms)"

if [[ " $parts " == *" connect "* ]]; then
  printf '%-12s %8s %10s %10s %10s %10s %8s\n' pair success cold_p50 cold_p90 warm_p50 warm_p90 direct
  for a in "${kinds[@]}"; do
    for b in "${kinds[@]}"; do
      ok=0 direct=0 colds=() warms=()
      for _ in $(seq 1 "$trials"); do
        line=$(run connect "$a" "$b" | grep '^RESULT' | tail -1)
        read -r _ status cold warm path <<<"$line"
        [ "$status" == ok ] || continue
        ok=$((ok + 1))
        colds+=("$cold")
        [ "$warm" != - ] && warms+=("$warm")
        [ "$path" == direct ] && direct=$((direct + 1))
      done
      printf '%-12s %7d%% %8s ms %8s ms %8s ms %8s ms %7d%%\n' "$a x $b" $((100 * ok / trials)) \
        "$(percentile 50 "${colds[@]}")" "$(percentile 90 "${colds[@]}")" \
        "$(percentile 50 "${warms[@]}")" "$(percentile 90 "${warms[@]}")" $((ok ? 100 * direct / ok : 0))
    done
  done
fi

if [[ " $parts " == *" throughput "* ]]; then
  read -r _ direct_ms _ <<<"$(run throughput full full | grep '^THROUGHPUT' | tail -1)"
  read -r _ relayed_ms _ <<<"$(run throughput sym sym | grep '^THROUGHPUT' | tail -1)"
  if [[ $direct_ms =~ ^[0-9]+$ ]] && [[ $relayed_ms =~ ^[0-9]+$ ]]; then
    awk -v b=$((size_mib * mib)) -v d="$direct_ms" -v r="$relayed_ms" 'BEGIN {
      printf "throughput direct (full x full)  %8.1f MB/s\n", b / d / 1000
      printf "throughput relayed (sym x sym)   %8.1f MB/s\n", b / r / 1000
      printf "relayed / direct                 %8.2f\n", d / r }'
  else
    echo "throughput: a download failed (direct: $direct_ms, relayed: $relayed_ms)"
  fi
fi

if [[ " $parts " == *" ceiling "* ]]; then
  printf '%-8s %12s %14s %14s %9s\n' pairs MB/s cpu_ms_per_MB peak_KiB failed
  for n in $ceiling_counts; do
    read -r _ ms bytes ticks hz hwm failures <<<"$(run ceiling "$n" | grep '^CEILING' | tail -1)"
    if [[ ${ms:-} =~ ^[0-9]+$ ]] && [ "${bytes:-0}" -gt 0 ]; then
      awk -v n="$n" -v ms="$ms" -v b="$bytes" -v t="$ticks" -v hz="$hz" -v h="$hwm" -v f="$failures" 'BEGIN {
        printf "%-8d %12.1f %14.2f %14d %9d\n", n, b / ms / 1000, (t * 1000 / hz) / (b / 1e6), h, f }'
    else
      echo "$n pairs: the run failed"
    fi
  done
fi
