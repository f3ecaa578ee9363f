#!/usr/bin/env bash
# Attack: a lying friend answers LIST with 10 MiB of "[" (nesting without end)
# and, against a fresh node, with 10 MiB of "{}" objects. The victim is a
# kalvreth-node whose user runs sync_with_friend on that friend; printed is
# the victim's peak resident memory (VmHWM) beside the goal, and its peak
# before the attack for reference.
#
# Goal: < 64 MiB. An idle node peaks around 20-30 MiB here, and the reply
# itself (10 MiB, the LIST limit) is held once while it is read; reading it
# may cost memory only in proportion to the records it yields, which for
# these replies is none.
#
# Run by bench/abuse_bench.sh inside a private network namespace; the node
# and the liar (bench/abuse_peer, which announces itself on the link as
# nodes do) each get a namespace of their own on one bridged link.
set -uo pipefail

build=$(cd "${KALVRETH_BUILD:-build}" && pwd)
source_dir=${KALVRETH_SOURCE:-$(dirname "$0")/../..}
node_bin=$build/kalvreth-node
peer_bin=$build/bench/abuse_peer
work=$(mktemp -d)
source "$source_dir/tests/integration/netns_hosts.sh"
liar_pid=""
cleanup() {
  [ -n "$liar_pid" ] && kill "$liar_pid" 2>/dev/null
  hosts_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
for tool in ip curl; do
  command -v "$tool" >/dev/null || { echo "peer_json: missing $tool" >&2; exit 1; }
done
for bin in "$node_bin" "$peer_bin"; do
  [ -x "$bin" ] || { echo "peer_json: missing $bin (build kalvreth-node and abuse_peer)" >&2; exit 1; }
done

goal_mib=64
reply_bytes=$((10 * 1048576))

hosts_network_up || { echo "peer_json: cannot create the bridge" >&2; exit 1; }
host_add D 1 "$work/D" && host_add L 2 "$work/L" || { echo "peer_json: cannot create the hosts" >&2; exit 1; }
liar=$("$peer_bin" id liar)

peak_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# attack KIND LABEL: a fresh victim, the liar serving KIND, one sync.
attack() {
  local kind=$1 label=$2 reply idle peak _
  host_exec L "$peer_bin" serve-lies liar "$kind" "$reply_bytes" >"$work/L/out" 2>&1 &
  liar_pid=$!
  netns_wait_for "$work/L/out" '^ready ' 10 || { echo "peer_json: the liar did not start" >&2; return 1; }
  rm -rf "$work/D/config"
  mkdir -p "$work/D/config"
  cat >"$work/D/config/kalvreth_config.json" <<JSON
{
  "local_peer_id": "",
  "ats_path": "$work/D/mods",
  "ets2_path": "",
  "friends": [{"nickname": "liar", "peer_id": "$liar"}],
  "blacklist": [],
  "ignored_files": [],
  "friends_only": true,
  "language": "es"
}
JSON
  host_start D || return 1
  host_wait_node D || { echo "peer_json: the node did not start" >&2; return 1; }
  sleep 1
  idle=$(peak_mib "${host_pid[D]}")
  # Until local discovery has found the liar, the sync cannot connect.
  for _ in $(seq 1 60); do
    reply=$(host_invoke D sync_with_friend "{\"peerId\":\"$liar\",\"game\":\"ATS\"}")
    case $reply in
    *"Reply nested"* | *"invalid ModFile"* | *json.exception*) break ;;
    esac
    sleep 0.5
  done
  peak=$(peak_mib "${host_pid[D]}")
  local verdict
  verdict=$(awk -v v="$peak" -v g="$goal_mib" 'BEGIN { print (v < g ? "ok" : "MISSED") }')
  case $reply in
  *"Reply nested"* | *"invalid ModFile"* | *json.exception*) ;;
  *) verdict=MISSED ;;
  esac
  echo "peak RSS after a LIST reply of 10 MiB of $label: $peak MiB, $idle MiB before (goal: < $goal_mib MiB)" \
    "$verdict"
  echo "  sync_with_friend answered: ${reply:0:160}"
  host_stop D
  kill "$liar_pid" 2>/dev/null
  wait "$liar_pid" 2>/dev/null
  liar_pid=""
}

attack nested '"["' || exit 1
attack objects '"{}" objects' || exit 1
