#!/usr/bin/env bash
# Attack: a hostile friend sends 100 INFO requests (about 1.7 KB in all) for a
# 200 MiB part file, all at once, and gives them up after three seconds,
# while a good friend asks LIST every 250 ms. Prints the good friend's worst
# LIST latency beside the goal, and the CPU time the node spent, beside a
# reference measured in the same run: reading the file once for its file and
# block hashes costs about two single-thread b3sum runs over it.
#
# Run by bench/abuse_bench.sh inside a private network namespace; the node
# (kalvreth-node) and the attacker (bench/abuse_peer) each get a namespace of
# their own on one bridged link (tests/integration/netns_hosts.sh).
set -uo pipefail

source "$(dirname "$0")/peer_hosts.bash"
abuse_hosts_setup info_flood b3sum

requests=100
part_mib=200
hold=3

host_add V 1 "$work/V" && host_add A 2 "$work/A" || { echo "info_flood: cannot create the hosts" >&2; exit 1; }
attacker=$("$peer_bin" id attacker)
friend=$("$peer_bin" id friend)
cat >"$work/V/config/kalvreth_config.json" <<JSON
{
  "local_peer_id": "",
  "ats_path": "$work/V/mods",
  "ets2_path": "",
  "friends": [
    {"nickname": "attacker", "peer_id": "$attacker"},
    {"nickname": "friend", "peer_id": "$friend"}
  ],
  "blacklist": [],
  "ignored_files": [],
  "friends_only": true,
  "language": "es"
}
JSON
head -c $((part_mib * 1048576)) /dev/urandom >"$work/V/mods/big.scs.part"
for i in 1 2 3; do head -c $((3 * 1048576)) /dev/urandom >"$work/V/mods/mod$i.scs"; done

host_start V || exit 1
host_wait_node V || { echo "info_flood: the node did not start" >&2; exit 1; }
victim=$(host_peer_id V) || { echo "info_flood: no node id" >&2; exit 1; }
pid=${host_pid[V]}

# cpu_seconds PID: user + system time so far.
ticks=$(getconf CLK_TCK)
cpu_seconds() {
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / t }' "/proc/$1/stat"
}
# Waits until the node's CPU time stops growing (two quiet half seconds).
wait_until_idle() {
  local last now quiet=0 _
  last=$(cpu_seconds "$pid")
  for _ in $(seq 1 240); do
    sleep 0.5
    now=$(cpu_seconds "$pid")
    if [ "$now" == "$last" ]; then
      quiet=$((quiet + 1))
      [ $quiet -ge 2 ] && return 0
    else
      quiet=0
    fi
    last=$now
  done
}
wait_until_idle  # the start-up inventory

TIMEFORMAT='%3U %3S'
reference=$({ time b3sum --no-mmap --num-threads 1 "$work/V/mods/big.scs.part" >/dev/null; } 2>&1 |
  awk '{ printf "%.2f", $1 + $2 }')

before=$(cpu_seconds "$pid")
result=$(host_exec A "$peer_bin" info-flood "$victim" "$(host_address V):58364" big.scs \
  "$requests" "$hold" 2>"$work/A/err")
wait_until_idle
after=$(cpu_seconds "$pid")

if [ -z "$result" ]; then
  echo "info_flood: the attacker failed: $(cat "$work/A/err")" >&2
  exit 1
fi
value() { printf '%s\n' "$result" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
worst=$(value list_max)
count=$(value list_count)
failed=$(value list_failed)
answered=$(value info_answered)
cpu=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
cpu_goal=$(awk -v r="$reference" 'BEGIN { printf "%.2f", 4 * r }')

verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v < g ? "ok" : "MISSED") }'; }
list_verdict=$(verdict "$worst" 1)
[ "$failed" == "0" ] || list_verdict=MISSED
echo "LIST latency: $worst s, worst of $count during the flood, $failed failed (goal: < 1 s) $list_verdict"
echo "node CPU for $requests INFO requests on a $part_mib MiB part file: $cpu s" \
  "(goal: < $cpu_goal s, four single-thread b3sum runs over it) $(verdict "$cpu" "$cpu_goal")"
echo "INFO requests answered within ${hold} s: $answered of $requests"
