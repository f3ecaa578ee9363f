#!/usr/bin/env bash
# Attack: a lying friend answers LIST with 10 MiB of "[" (nesting without end)
# and, each time against a fresh node, with 10 MiB of "{}" objects and with
# one good record padded to 10 MiB by "[[],[],...]" under a key that no
# reader uses (valid JSON, refused once it holds too many values that no
# record takes). The victim is a
# kalvreth-node whose user runs sync_with_friend on that friend; printed is
# the victim's peak resident memory (VmHWM) beside the goal, and its peak
# before the attack for reference.
#
# Goal: < 64 MiB. An idle node peaks around 15-30 MiB here, and the reply
# itself (10 MiB, the LIST limit) is held while it is read; reading it may
# cost memory only in proportion to the records it yields, which for these
# replies is none.
#
# Run by bench/abuse_bench.sh inside a private network namespace; the node
# and the liar (bench/abuse_peer, which announces itself on the link as
# nodes do) each get a namespace of their own on one bridged link.
set -uo pipefail

source "$(dirname "$0")/peer_hosts.bash"
liar_pid=""
abuse_extra_cleanup() {
  [ -n "$liar_pid" ] && kill "$liar_pid" 2>/dev/null
  return 0
}
abuse_hosts_setup peer_json

goal_mib=64
reply_bytes=$((10 * 1048576))

host_add D 1 "$work/D" && host_add L 2 "$work/L" || { echo "peer_json: cannot create the hosts" >&2; exit 1; }
liar=$("$peer_bin" id liar)

peak_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# attack KIND LABEL ANSWER: a fresh victim, the liar serving KIND, one sync
# whose answer must match the pattern ANSWER.
attack() {
  local kind=$1 label=$2 answer=$3 reply idle peak _
  # Not through host_exec: a function in the background is a subshell, and
  # its pid is not the liar's.
  ip netns exec "${host_ns[L]}" "$peer_bin" serve-lies liar "$kind" "$reply_bytes" >"$work/L/out" 2>&1 &
  liar_pid=$!
  if ! netns_wait_for "$work/L/out" "^ready " 10; then
    echo "peer_json: the liar did not start: $(cat "$work/L/out")" >&2
    return 1
  fi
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
    # shellcheck disable=SC2053 # a pattern on purpose
    [[ $reply == $answer ]] && break
    sleep 0.5
  done
  peak=$(peak_mib "${host_pid[D]}")
  local verdict
  verdict=$(awk -v v="$peak" -v g="$goal_mib" 'BEGIN { print (v < g ? "ok" : "MISSED") }')
  # shellcheck disable=SC2053
  [[ $reply == $answer ]] || verdict=MISSED
  echo "peak RSS after a LIST reply of 10 MiB of $label: $peak MiB, $idle MiB before (goal: < $goal_mib MiB)" \
    "$verdict"
  echo "  sync_with_friend answered: ${reply:0:160}"
  host_stop D
  kill "$liar_pid" 2>/dev/null
  wait "$liar_pid" 2>/dev/null
  liar_pid=""
}

attack nested '"["' '400 *expected an object, found array*' || exit 1
attack objects '"{}" objects' '400 *invalid ModFile*' || exit 1
attack padded 'one record padded with "[]"' '400 *values that no record uses*' || exit 1
