#!/usr/bin/env bash
# Three kalvreth-node hosts (A and C hold mod files, B fetches them) and a
# stranger D, each in a network namespace of its own on one bridged link,
# finding each other by local discovery and driven only over their web APIs:
# file lists, a swarm download spread over two sources, a source serving a
# damaged block, a source killed mid-download, a downloader killed and
# restarted (resume), block deltas, the heartbeat and chat with the shield.
# A fifth host E, A's friend only, holds a damaged and truncated part file of
# one of A's files, which its first background integrity pass (five minutes
# after E starts) completes from A.
# Runs inside a private network namespace (scripts/netns-run.sh).
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
node_bin="$(cd "$build" && pwd)/kalvreth-node"
work=$(mktemp -d)
here=$(dirname "${BASH_SOURCE[0]}")

source "$here/assertions.sh"
source "$here/netns_hosts.sh"

cleanup() {
  hosts_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

mib=1048576
for tool in ip curl b3sum tc; do
  command -v "$tool" >/dev/null || give_up "missing $tool (scripts/setup.sh installs it)"
done
[ -x "$node_bin" ] || give_up "missing $node_bin (build it first)"

# ---- the hosts and their files (written before the nodes start, so the
# start-up scan lists them)
hosts_network_up || give_up "cannot create the bridge"
for spec in A:1 B:2 C:3 D:4 E:5; do
  host_add "${spec%%:*}" "${spec#*:}" "$work/${spec%%:*}" || give_up "cannot create host ${spec%%:*}"
  host_write_config "${spec%%:*}"
done
a_mods="$work/A/mods"
b_mods="$work/B/mods"
c_mods="$work/C/mods"
e_mods="$work/E/mods"

# multi.scs: 7 blocks, the last one short. big.scs and resume.scs: large
# enough to be interrupted on a shaped link.
head -c $((6 * mib + 12345)) /dev/urandom >"$a_mods/multi.scs"
head -c $((3 * mib + 777)) /dev/urandom >"$a_mods/patched.scs"
head -c $((48 * mib)) /dev/urandom >"$a_mods/big.scs"
head -c $((40 * mib + 5)) /dev/urandom >"$a_mods/resume.scs"
head -c $((4 * mib)) /dev/urandom >"$a_mods/delta.scs"
head -c $((2 * mib + 3)) /dev/urandom >"$a_mods/only_a.scs"
head -c $((5 * mib + 4321)) /dev/urandom >"$a_mods/repair.scs"
: >"$a_mods/empty.scs"
cp "$a_mods/multi.scs" "$a_mods/patched.scs" "$a_mods/big.scs" "$c_mods/"
# C's patched.scs has the same name and size, but block 1 differs: as the
# second source it is asked for the odd blocks first, while the block hashes
# come from A, the first source.
printf 'damaged by C' | dd of="$c_mods/patched.scs" bs=1 seek=$((mib + 100)) conv=notrunc status=none
# B holds delta.scs with blocks 0-2 equal to A's and block 3 different.
head -c $((3 * mib)) "$a_mods/delta.scs" >"$b_mods/delta.scs"
head -c $mib /dev/urandom >>"$b_mods/delta.scs"

# differing_blocks FILE REFERENCE: the reference's block numbers that FILE
# lacks or holds with other bytes.
differing_blocks() {
  local count i blocks=""
  count=$((($(stat -c %s "$2") + mib - 1) / mib))
  for ((i = 0; i < count; i++)); do
    [ "$(dd if="$1" bs=$mib skip=$i count=1 status=none | b3sum --no-names)" == \
      "$(dd if="$2" bs=$mib skip=$i count=1 status=none | b3sum --no-names)" ] || blocks+="$i "
  done
  echo "${blocks% }"
}
# E's repair.scs.part is A's repair.scs (6 blocks, the last one short) as an
# interrupted download could leave it: block 1 never written (zeros, as in a
# download's hole), block 3 with other bytes in its middle, and the short last
# block cut off, so that the part file is shorter than the file. Blocks 0, 2
# and 4 are intact and must not be fetched again.
e_part="$e_mods/repair.scs.part"
cp "$a_mods/repair.scs" "$e_part"
dd if=/dev/zero of="$e_part" bs=$mib seek=1 count=1 conv=notrunc status=none
head -c 1000 /dev/urandom | dd of="$e_part" bs=1 seek=$((3 * mib + 5000)) conv=notrunc status=none
truncate -s $((5 * mib)) "$e_part"
repair_blocks=$(differing_blocks "$e_part" "$a_mods/repair.scs")
check "E's part file lacks blocks 1, 3 and 5 of A's copy" "1 3 5" "$repair_blocks"

# E starts first: its first integrity pass is due 300 s after its start-up,
# and that wait overlaps everything else below; its events are read at the end.
e_started=$SECONDS
host_start E || give_up "node E did not start"
E=$(host_peer_id E) || give_up "E wrote no local_peer_id"
host_wait_node E || give_up "E's node did not start"
host_events E "$work/E/events"

for name in A B C; do
  host_start "$name" || give_up "node $name did not start"
done
A=$(host_peer_id A) || give_up "A wrote no local_peer_id"
B=$(host_peer_id B) || give_up "B wrote no local_peer_id"
C=$(host_peer_id C) || give_up "C wrote no local_peer_id"
for name in A B C; do host_wait_node "$name" || give_up "node $name did not start its peer-to-peer node"; done
check "four distinct node ids" "4" "$(printf '%s\n' "$A" "$B" "$C" "$E" | sort -u | wc -l)"

# E's only friend is A, and A (friends only) must list E to serve it; B and C
# know nothing of E. Both lists are saved long before E's first pass.
check "A saves its friends" "200 null" "$(host_set_friends A "Bea=$B" "Cai=$C" "Eli=$E")"
check "B saves its friends" "200 null" "$(host_set_friends B "Ana=$A" "Cai=$C")"
check "C saves its friends" "200 null" "$(host_set_friends C "Ana=$A" "Bea=$B")"
check "E saves A as its friend" "200 null" "$(host_set_friends E "Ana=$A")"
check "B's friends in its file" "2" "$(grep -c -e "\"peer_id\": \"$A\"" -e "\"peer_id\": \"$C\"" \
  "$work/B/config/kalvreth_config.json")"

host_events B "$work/B/events"

# data_blocks HOST FILE [ASKER]: the block numbers that ASKER (B unless
# given) asked HOST for, sorted.
data_blocks() {
  grep -o "\[P2P\] DATA request from ${3:-$B}: ATS/$2 (Block [0-9]*)" "$work/$1/config/kalvreth.log" |
    sed 's/.*(Block \([0-9]*\))/\1/' | sort -n | tr '\n' ' ' | sed 's/ $//'
}
data_count() {
  grep -c "\[P2P\] DATA request from $B: ATS/$2 (Block " "$work/$1/config/kalvreth.log"
}
last_progress() {  # last_progress FILE: the integer part of B's last progress value for it
  grep -o "\"filename\":\"$1\",\"progress\":[0-9.]*" "$work/B/events" | tail -1 | sed 's/.*://;s/\..*//'
}

# ---- file lists: what B learns from A is exactly A's own list; E lists
# nothing, since scans never list a part file.
a_list=$(host_invoke A list_mod_files '{"game":"ATS"}')
b_view=$(host_invoke B sync_with_friend "{\"peerId\":\"$A\",\"game\":\"ATS\"}")
check "A lists its eight files" "8" "$(printf '%s' "$a_list" | grep -o '"name":' | wc -l)"
check "sync_with_friend returns A's list" "$a_list" "$b_view"
check "E lists no files before its repair" "200 []" "$(host_invoke E list_mod_files '{"game":"ATS"}')"
check "sync_with_friend with a bad id" "400" "$(host_invoke B sync_with_friend '{"peerId":"xyz","game":"ATS"}' |
  cut -d' ' -f1)"

# ---- swarm download from two sources: block i goes to source i mod 2 first
check "download multi.scs from A and C" "200 null" \
  "$(host_invoke B download_p2p "{\"peerIds\":[\"$A\",\"$C\"],\"game\":\"ATS\",\"filename\":\"multi.scs\"}")"
check "multi.scs has A's bytes" "same" "$(same_bytes "$b_mods/multi.scs" "$a_mods/multi.scs")"
check "no part file left" "no" "$([ -e "$b_mods/multi.scs.part" ] && echo yes || echo no)"
check "A served the even blocks" "0 2 4 6" "$(data_blocks A multi.scs)"
check "C served the odd blocks" "1 3 5" "$(data_blocks C multi.scs)"
check "progress reached 100" "100" "$(last_progress multi.scs)"
check "one progress event per block" "7" "$(grep -c '"filename":"multi.scs","progress"' "$work/B/events")"

# ---- a source with a damaged block: C's block 1 fails its hash check and
# A serves it instead.
check "download patched.scs despite C's damaged block" "200 null" \
  "$(host_invoke B download_p2p "{\"peerIds\":[\"$A\",\"$C\"],\"game\":\"ATS\",\"filename\":\"patched.scs\"}")"
check "patched.scs has A's bytes" "same" "$(same_bytes "$b_mods/patched.scs" "$a_mods/patched.scs")"
check "C was asked for blocks 1 and 3" "1 3" "$(data_blocks C patched.scs)"
check "A served block 1 after C's bad copy" "0 1 2" "$(data_blocks A patched.scs)"

# ---- a source killed mid-download: both sources send at 48 Mbit/s, so the
# 48 MiB take a few seconds; C dies at a quarter.
for name in A C; do
  host_exec "$name" tc qdisc add dev eth0 root tbf rate 48mbit burst 64kb latency 400ms ||
    give_up "cannot shape $name's link"
done
NETNS_INVOKE_TIMEOUT=200 host_invoke B download_p2p \
  "{\"peerIds\":[\"$A\",\"$C\"],\"game\":\"ATS\",\"filename\":\"big.scs\"}" >"$work/big.reply" &
big_pid=$!
for _ in $(seq 1 300); do
  progress=$(last_progress big.scs)
  [ "${progress:-0}" -ge 25 ] && break
  sleep 0.1
done
host_stop C KILL
check "C was killed mid-download" "no" "$([ -e "$b_mods/big.scs" ] && echo yes || echo no)"
wait "$big_pid"
big_reply=$(cat "$work/big.reply")
if [ "$big_reply" != "200 null" ]; then
  # Every attempt of some block may have hit the dead source's time-outs:
  # that must be the exhaustion error, and a second run finishes the file.
  check "failure after C's death is swarm exhaustion" "yes" \
    "$(grep -q 'failed after swarm exhaustion' <<<"$big_reply" && echo yes || echo "$big_reply")"
  big_reply=$(host_invoke B download_p2p "{\"peerIds\":[\"$A\"],\"game\":\"ATS\",\"filename\":\"big.scs\"}")
fi
check "big.scs downloaded with C gone" "200 null" "$big_reply"
check "big.scs has A's bytes" "same" "$(same_bytes "$b_mods/big.scs" "$a_mods/big.scs")"
check "C had served part of big.scs" "yes" "$([ "$(data_count C big.scs)" -gt 0 ] && echo yes || echo no)"
check "A served the odd blocks that C left" "yes" \
  "$(data_blocks A big.scs | tr ' ' '\n' | grep -q '[13579]$' && echo yes || echo no)"

# ---- the downloader killed mid-download, restarted, and finishing from
# the part file. C stays down from here on.
NETNS_INVOKE_TIMEOUT=200 host_invoke B download_p2p \
  "{\"peerIds\":[\"$A\"],\"game\":\"ATS\",\"filename\":\"resume.scs\"}" >"$work/resume.reply" &
resume_pid=$!
for _ in $(seq 1 300); do
  progress=$(last_progress resume.scs)
  [ "${progress:-0}" -ge 30 ] && break
  sleep 0.1
done
host_sse_stop B
host_stop B KILL
wait "$resume_pid"
check "the killed download left its part file" "yes" "$([ -e "$b_mods/resume.scs.part" ] && echo yes || echo no)"
check "and no final file" "no" "$([ -e "$b_mods/resume.scs" ] && echo yes || echo no)"
first_run=$(data_count A resume.scs)
host_exec A tc qdisc del dev eth0 root
host_start B || give_up "B did not restart"
check "B keeps its id across the restart" "$B" "$(host_peer_id B)"
host_wait_node B || give_up "B's node did not restart"
host_events B "$work/B/events"
check "resume.scs completes after the restart" "200 null" \
  "$(host_invoke B download_p2p "{\"peerIds\":[\"$A\"],\"game\":\"ATS\",\"filename\":\"resume.scs\"}")"
check "resume.scs has A's bytes" "same" "$(same_bytes "$b_mods/resume.scs" "$a_mods/resume.scs")"
second_run=$(($(data_count A resume.scs) - first_run))
check "the second run fetched only the missing blocks" "yes" \
  "$([ "$second_run" -gt 0 ] && [ "$second_run" -lt 41 ] && echo yes || echo "no: $second_run of 41 blocks")"

# ---- block deltas against A's copies
delta() {  # delta FILE
  host_invoke B get_file_delta "{\"peerId\":\"$A\",\"game\":\"ATS\",\"filename\":\"$1\"}"
}
check "delta: three of four blocks equal" "200 75.0" "$(delta delta.scs)"
check "delta: no local copy" "200 0.0" "$(delta only_a.scs)"
check "delta: the friend's file is empty" "200 100.0" "$(delta empty.scs)"
check "delta: complete copy" "200 100.0" "$(delta multi.scs)"

# ---- chat both ways, and a stranger's message dropped by B's shield
check "A sends to B" "200 null" \
  "$(host_invoke A send_chat "{\"peerId\":\"$B\",\"nickname\":\"Ana\",\"message\":\"hola | mundo\"}")"
check "B sends to A" "200 null" \
  "$(host_invoke B send_chat "{\"peerId\":\"$A\",\"nickname\":\"Bea\",\"message\":\"oi\"}")"
netns_wait_for "$work/B/events" 'event: chat-message-received' 5
check "B's event carries A's message" "1" \
  "$(grep -c "^data: {\"sender\":\"$A\",\"message\":\"hola | mundo\",\"timestamp\":\"[0-9:]\{8\}\",\"peer_id\":\"$A\"}$" \
    "$work/B/events")"
sleep 0.5
b_history=$(host_invoke B get_chat_history '{}')
a_history=$(host_invoke A get_chat_history '{}')
check "B's history: A's message received" "1" \
  "$(grep -c "{\"sender\":\"$A\",\"message\":\"hola | mundo\",\"timestamp\":\"[0-9:]*\",\"peer_id\":\"$A\"}" <<<"$b_history")"
check "B's history: its own message sent" "1" \
  "$(grep -c "{\"sender\":\"YO|Bea\",\"message\":\"oi\",\"timestamp\":\"[0-9:]*\",\"peer_id\":\"$A\"}" <<<"$b_history")"
check "B's history has two records" "2" "$(grep -o '"sender":' <<<"$b_history" | wc -l)"
check "A's history: B's message received" "1" \
  "$(grep -c "{\"sender\":\"$B\",\"message\":\"oi\",\"timestamp\":\"[0-9:]*\",\"peer_id\":\"$B\"}" <<<"$a_history")"
check "A's history: its own message sent" "1" \
  "$(grep -c "{\"sender\":\"YO|Ana\",\"message\":\"hola | mundo\",\"timestamp\":\"[0-9:]*\",\"peer_id\":\"$B\"}" \
    <<<"$a_history")"

host_start D || give_up "node D did not start"
D=$(host_peer_id D) || give_up "D wrote no local_peer_id"
host_wait_node D || give_up "D's node did not start"
check "D saves B as its friend" "200 null" "$(host_set_friends D "Bea=$B")"
# The sender is not told about the refusal: its send succeeds.
check "the stranger's send goes out" "200 null" \
  "$(host_invoke D send_chat "{\"peerId\":\"$B\",\"nickname\":\"Dan\",\"message\":\"let me in\"}")"
sleep 1
check "B's history unchanged by the stranger" "$b_history" "$(host_invoke B get_chat_history '{}')"
check "no event for the stranger's message" "0" "$(grep -c 'let me in' "$work/B/events")"

# ---- heartbeat: every pass of the restarted B runs with C down, so its
# first event lists A alone.
if netns_wait_for "$work/B/events" 'event: p2p-heartbeat' 45; then
  check "heartbeat lists the reachable friend only" "data: [[\"$A\",true]]" \
    "$(grep -A1 '^event: p2p-heartbeat' "$work/B/events" | grep -m1 '^data: ')"
else
  check "heartbeat event within 45 s" "event: p2p-heartbeat" "$(grep '^event: ' "$work/B/events" | sort | uniq -c)"
fi

# ---- E's first integrity pass, due 300 s after its start-up (and 2 s
# more before each part file): it completes repair.scs from A, fetching only
# the blocks that the part file lacks or holds damaged. The wait allows a
# minute of slack for a busy machine.
# Checked only while the pass cannot be due yet: on a slow machine the rest
# of the script may take longer than the wait.
if [ $((SECONDS - e_started)) -lt 290 ]; then
  check "no repair before E's first pass is due" "0" "$(grep -c '^event: integrity-repair' "$work/E/events")"
fi
repair_deadline=$((e_started + 360))
until grep -q '^event: integrity-repair-finished' "$work/E/events" || [ "$SECONDS" -ge "$repair_deadline" ]; do
  sleep 1
done
check "E's repair events, start then finished" \
  "$(printf 'event: integrity-repair-start\ndata: "repair.scs"\nevent: integrity-repair-finished\ndata: "repair.scs"')" \
  "$(grep -A1 '^event: integrity-repair' "$work/E/events" | grep -v '^--$')"
check "E's repair.scs has A's bytes" "same" "$(same_bytes "$e_mods/repair.scs" "$a_mods/repair.scs")"
check "no repair.scs.part left on E" "no" "$([ -e "$e_part" ] && echo yes || echo no)"
check "E asked A for exactly the missing and damaged blocks" "$repair_blocks" "$(data_blocks A repair.scs "$E")"
# The repair's inventory cycle lists the file, with the size and hash of A's copy.
check "E lists repair.scs afterwards" \
  "\"name\":\"repair.scs\",\"size\":$(stat -c %s "$a_mods/repair.scs"),\"hash\":\"$(b3sum --no-names "$a_mods/repair.scs")\"" \
  "$(host_invoke E list_mod_files '{"game":"ATS"}' | grep -o '"name":"repair.scs","size":[0-9]*,"hash":"[0-9a-f]*"')"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
