# One kalvreth-node for the peer-to-peer attacks of this folder (sourced by
# unread_replies.sh and initial_flood.sh, not an attack itself), with the
# hostile peer's program beside it, and the line that prints a figure beside
# its goal. The caller is inside a private network namespace.

build=${KALVRETH_BUILD:-$(dirname "${BASH_SOURCE[0]}")/../../build}
node_bin=$build/kalvreth-node
peer_bin=$build/bench/transport_attack
node_udp=127.0.0.1:58364
work=$(mktemp -d)
node_pid=""

for program in "$node_bin" "$peer_bin"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: build it first (scripts/build.sh kalvreth-node transport_attack)" >&2
    exit 1
  fi
done

node_cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap node_cleanup EXIT

# node_start FRIEND_ID...: a node whose ATS folder is $work/mods, friends
# only, with these friends; waits until its first inventory cycle is done.
node_start() {
  mkdir -p "$work/home" "$work/config" "$work/mods"
  local friends="" id
  for id in "$@"; do friends+="${friends:+,}{\"nickname\":\"f\",\"peer_id\":\"$id\"}"; done
  cat >"$work/config/kalvreth_config.json" <<JSON
{"local_peer_id":"","ats_path":"$work/mods","ets2_path":"","friends":[$friends],"blacklist":[],
 "ignored_files":[],"friends_only":true,"language":"es"}
JSON
  env HOME="$work/home" "$node_bin" --config-dir "$work/config" --listen 127.0.0.1:58365 >"$work/node.out" 2>&1 &
  node_pid=$!
  local _
  for _ in $(seq 1 600); do
    grep -q "\[INVENTORY\] ATS OK" "$work/node.out" && grep -q "Node started on port" "$work/node.out" && break
    sleep 0.1
  done
  if ! grep -q "Node started on port" "$work/node.out"; then
    echo "the node did not start:" >&2
    cat "$work/node.out" >&2
    exit 1
  fi
  node_id=$(grep -o '"local_peer_id": *"[0-9a-f]*"' "$work/config/kalvreth_config.json" | grep -o '[0-9a-f]\{64\}')
}

# Resident memory of the node now, and at its peak, in MiB.
node_rss_mib() { awk '/^VmRSS:/ {printf "%d", $2 / 1024}' "/proc/$node_pid/status"; }
node_peak_mib() { awk '/^VmHWM:/ {printf "%d", $2 / 1024}' "/proc/$node_pid/status"; }

# figure NAME VALUE UNIT GOAL_TEXT PASSED(0/1): "<name>: <value> (goal: <goal>) ok|MISSED"
figure() {
  local verdict=MISSED
  [ "$5" = 1 ] && verdict=ok
  echo "$1: $2$3 (goal: $4) $verdict"
}
