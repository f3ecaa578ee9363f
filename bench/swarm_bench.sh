#!/usr/bin/env bash
# Swarm download speed and memory of kalvreth-node against Syncthing, the same
# transfers in the same run, every program in a network namespace of its own
# on one bridged link (tests/integration/netns_hosts.sh) whose MTU is 65,535
# bytes, standing in for the loopback interface (65,536) that programs on one
# computer would talk over (SWARM_MTU=1500 for an Ethernet-sized link):
#   (a) one 1 GiB file from one source,
#   (b) the same file from two sources,
#   (c) a 1 GiB folder of 200 files, one download_p2p per file as the
#       interface does,
#   (d) an update of the 1 GiB file in which one block changed, the receiver
#       holding the old version: bytes that crossed the link.
# Prints seconds, MB/s (10^6 bytes) and peak RSS (VmHWM, reset before each
# transfer) of every node taking part, and the speed ratio Kalvreth/Syncthing.
#
#   bench/swarm_bench.sh            (as root; SWARM_MIB=1024 SWARM_FILES=200 by default)
#
# Needs kalvreth-node from $KALVRETH_BUILD (default /work/main/build), ip,
# curl, b3sum and Syncthing (Debian's package, installed here when missing).
# Syncthing runs with global and local discovery, relays, NAT traversal,
# usage reporting, crash reporting and upgrades off, devices given by id and
# address; its receiving folders skip fsync, as Kalvreth does. The files live
# under $SWARM_DIR (default /var/tmp), about 8 GiB at the default sizes, and
# are removed at the end (kept with SWARM_KEEP=1, for a look at the logs).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${KALVRETH_BUILD:-$root/build}
node_bin=$build/kalvreth-node
size_mib=${SWARM_MIB:-1024}
file_count=${SWARM_FILES:-200}

if [ "${KALVRETH_NETNS:-}" != "1" ]; then
  [ -x "$node_bin" ] || { echo "kalvreth-node not found at $node_bin: build it or set KALVRETH_BUILD" >&2; exit 1; }
  if ! command -v syncthing >/dev/null; then
    # The one step that reaches outside: Debian's package registry.
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends syncthing ||
      { echo "cannot install syncthing" >&2; exit 1; }
  fi
  exec "$root/scripts/netns-run.sh" bash "${BASH_SOURCE[0]}" "$@"
fi

work=$(mktemp -d "${SWARM_DIR:-/var/tmp}/kvswarm.XXXXXX")
NETNS_MTU=${SWARM_MTU:-65535}
source "$root/tests/integration/netns_hosts.sh"
# st_pid: the process that serves (Syncthing runs it as a child of a small
# monitor process even with --no-restart); st_monitor: that monitor.
declare -A st_pid=() st_monitor=() st_key=() st_id=()

cleanup() {
  local name
  for name in "${!st_monitor[@]}"; do
    [ -n "${st_pid[$name]:-}" ] && kill "${st_pid[$name]}" 2>/dev/null
    kill "${st_monitor[$name]}" 2>/dev/null && wait "${st_monitor[$name]}" 2>/dev/null
  done
  hosts_cleanup
  if [ "${SWARM_KEEP:-}" == "1" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

die() {
  echo "swarm_bench: $*" >&2
  exit 1
}

mib=1048576
total_bytes=$((size_mib * mib))
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
mbps() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Peak resident memory: reset before a transfer, read after it.
rss_reset() { local pid; for pid in "$@"; do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null; done; }
# This machine is a virtual machine whose host backs guest memory on first
# touch: writing a file into page-cache pages that the guest never used runs
# at ~500 MB/s, into pages that a deleted file just gave back at ~4 GB/s.
# Which of the two a transfer gets would depend on what ran before it, so
# each timed transfer of either program starts right after a scratch file of
# its size was written and deleted in the receiver's file system.
warm_pages() {  # warm_pages BYTES
  head -c "$1" /dev/zero >"$work/warm.scratch"
  rm -f "$work/warm.scratch"
}
rss_peak_mib() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

results=()
record() {  # record LINE
  results+=("$1")
  echo "$1"
}

# ---- data: one big file and a folder of small ones, in A's mod folder
hosts_network_up || die "cannot create the bridge"
for spec in A:1 B:2 C:3 S1:5 S2:6 S3:7; do
  host_add "${spec%%:*}" "${spec#*:}" "$work/${spec%%:*}" || die "cannot create host ${spec%%:*}"
done
for name in A B C; do host_write_config "$name"; done
a_mods=$work/A/mods
b_mods=$work/B/mods
echo "link MTU $NETNS_MTU"
echo "writing $size_mib MiB file and $file_count files of $((total_bytes / file_count)) bytes..."
head -c "$total_bytes" /dev/urandom >"$a_mods/big.scs"
for i in $(seq -f '%03g' 0 $((file_count - 1))); do
  head -c $((total_bytes / file_count)) /dev/urandom >"$a_mods/f$i.scs"
done
folder_bytes=$(((total_bytes / file_count) * file_count))
# C is the second source of the same file (a second name for the same bytes).
ln "$a_mods/big.scs" "$work/C/mods/big.scs"

# ---- Kalvreth
for name in A B C; do host_start "$name" || die "node $name did not start"; done
A=$(host_peer_id A) && B=$(host_peer_id B) && C=$(host_peer_id C) || die "no node ids"
for name in A B C; do host_wait_node "$name" || die "node $name did not start its peer-to-peer node"; done
host_set_friends A "B=$B" >/dev/null
host_set_friends B "A=$A" "C=$C" >/dev/null
host_set_friends C "B=$B" >/dev/null
export NETNS_INVOKE_TIMEOUT=1800

# A failed download is run again, as the user would (the part file keeps
# what arrived); the failures are counted and shown, and the time includes them.
k_stats() {  # k_stats HOST: the endpoint's counters
  host_invoke "$1" get_network_stats '{}' | cut -d' ' -f2-
}
k_fetch() {  # k_fetch SOURCES FILE -> sets k_failures; fails after 5 tries
  local sources=$1 file=$2 reply try
  k_failures=0
  for try in 1 2 3 4 5; do
    reply=$(host_invoke B download_p2p "{\"peerIds\":$sources,\"game\":\"ATS\",\"filename\":\"$file\"}")
    [ "$reply" == "200 null" ] && return 0
    k_failures=$((k_failures + 1))
    echo "  kalvreth $file, try $try: $reply" >&2
    echo "    A $(k_stats A); B $(k_stats B); C $(k_stats C)" >&2
  done
  return 1
}
k_download() {  # k_download LABEL BYTES SOURCES(json list) FILE -> record
  local label=$1 bytes=$2 sources=$3 file=$4 t0 t1 pids
  pids="${host_pid[A]} ${host_pid[B]} ${host_pid[C]}"
  # shellcheck disable=SC2086
  rss_reset $pids
  warm_pages "$bytes"
  t0=$(now)
  k_fetch "$sources" "$file" || die "kalvreth $label: no success in 5 tries"
  t1=$(now)
  k_fail[$label]=$k_failures
  [ "$(b3sum --no-names "$b_mods/$file")" == "$(b3sum --no-names "$a_mods/$file")" ] || die "kalvreth $label: bytes differ"
  k_secs[$label]=$(elapsed "$t0" "$t1")
  k_rss[$label]="A $(rss_peak_mib "${host_pid[A]}") MiB, C $(rss_peak_mib "${host_pid[C]}") MiB, B $(rss_peak_mib "${host_pid[B]}") MiB"
  record "kalvreth  $label: ${k_secs[$label]} s, $(mbps "$bytes" "${k_secs[$label]}") MB/s, failed tries ${k_fail[$label]}; peak RSS ${k_rss[$label]}"
}
declare -A k_secs=() k_rss=() k_fail=() s_secs=() s_rss=()

quiet() { sleep "${1:-3}"; }  # lets the receiver's folder watcher settle between runs

k_download "(a) one source " "$total_bytes" "[\"$A\"]" big.scs
rm -f "$b_mods/big.scs"
quiet
k_download "(b) two sources" "$total_bytes" "[\"$A\",\"$C\"]" big.scs
quiet

# (c) one request per file, in one curl process (as the interface issues them
# one after another); every reply must be null.
curl_list=$work/many.curl
: >"$curl_list"
for i in $(seq -f '%03g' 0 $((file_count - 1))); do
  {
    [ "$i" != "000" ] && echo "next"
    echo "url = \"http://$netns_web/api/invoke/download_p2p\""
    echo "request = \"POST\""
    echo "header = \"Authorization: Bearer ${host_token[B]}\""
    echo "header = \"Content-Type: application/json\""
    echo "data = \"{\\\"peerIds\\\":[\\\"$A\\\"],\\\"game\\\":\\\"ATS\\\",\\\"filename\\\":\\\"f$i.scs\\\"}\""
    echo "write-out = \"%{http_code}\\n\""
    echo "output = \"$work/reply.$i\""
    echo "silent"
  } >>"$curl_list"
done
rss_reset "${host_pid[A]}" "${host_pid[B]}"
warm_pages "$folder_bytes"
t0=$(now)
host_exec B curl -K "$curl_list" >"$work/many.codes"
folder_failures=0
for i in $(seq -f '%03g' 0 $((file_count - 1))); do
  if [ "$(cat "$work/reply.$i")" != "null" ]; then
    k_fetch "[\"$A\"]" "f$i.scs" || die "kalvreth (c): f$i.scs failed 5 more tries"
    folder_failures=$((folder_failures + 1 + k_failures))
  fi
done
t1=$(now)
k_fail["(c) folder     "]=$folder_failures
for i in $(seq -f '%03g' 0 $((file_count - 1))); do
  cmp -s "$a_mods/f$i.scs" "$b_mods/f$i.scs" || die "kalvreth (c): f$i.scs differs"
done
k_secs["(c) folder     "]=$(elapsed "$t0" "$t1")
k_rss["(c) folder     "]="A $(rss_peak_mib "${host_pid[A]}") MiB, B $(rss_peak_mib "${host_pid[B]}") MiB"
record "kalvreth  (c) folder     : ${k_secs["(c) folder     "]} s, $(mbps "$folder_bytes" "${k_secs["(c) folder     "]}") MB/s, failed tries $folder_failures; peak RSS ${k_rss["(c) folder     "]}"
quiet

# (d) the update: A's new version differs in one block (a new file moved over
# the old one, so C and the Syncthing folders keep the old bytes).
changed_block=$((size_mib / 2))
cp "$a_mods/big.scs" "$work/big.new"
printf 'one block changed' | dd of="$work/big.new" bs=1 seek=$((changed_block * mib + 4242)) conv=notrunc status=none
mv "$work/big.new" "$a_mods/big.scs"
quiet
received_bytes() { host_invoke B get_network_stats '{}' | grep -o '"bytes_received":[0-9]*' | cut -d: -f2; }
data_requests() { grep -c "DATA request from $B: ATS/big.scs" "$work/A/config/kalvreth.log"; }
before_bytes=$(received_bytes)
before_requests=$(data_requests)
rss_reset "${host_pid[A]}" "${host_pid[B]}"
t0=$(now)
k_fetch "[\"$A\"]" big.scs || die "kalvreth update: no success in 5 tries"
t1=$(now)
[ "$(b3sum --no-names "$b_mods/big.scs")" == "$(b3sum --no-names "$a_mods/big.scs")" ] || die "kalvreth update: bytes differ"
k_update_bytes=$(($(received_bytes) - before_bytes))
k_update_requests=$(($(data_requests) - before_requests))
k_update_secs=$(elapsed "$t0" "$t1")
record "kalvreth  (d) update     : ${k_update_secs} s (failed tries $k_failures), $k_update_bytes bytes received by B, $k_update_requests DATA request(s); peak RSS A $(rss_peak_mib "${host_pid[A]}") MiB, B $(rss_peak_mib "${host_pid[B]}") MiB"
for name in A B C; do host_stop "$name"; done

# ---- Syncthing: S1 and S3 hold the data (hard links to the same bytes), S2 receives
st_api() {  # st_api HOST METHOD PATH [JSON] -> the reply without white space, for grep
  local name=$1 body=()
  [ $# -ge 4 ] && body=(-H 'Content-Type: application/json' --data-binary "$4")
  host_exec "$name" curl -s -m 30 -X "$2" -H "X-API-Key: ${st_key[$name]}" "${body[@]}" "http://127.0.0.1:8384$3" |
    tr -d ' \n\t'
}
json_number() { grep -o "\"$1\":[0-9]*" | head -1 | cut -d: -f2; }

for name in S1 S2 S3; do
  dir=${host_dir[$name]}
  out=$(host_exec "$name" env HOME="$dir/home" syncthing generate --home "$dir/st" --no-default-folder \
    --skip-port-probing 2>&1) || die "syncthing generate: $out"
  st_id[$name]=$(grep -o 'Device ID: [A-Z0-9-]*' <<<"$out" | cut -d' ' -f3)
  st_key[$name]="bench-key-$name-$netns_tag"
done
for name in S1 S2 S3; do
  dir=${host_dir[$name]}
  devices=""
  for other in S1 S2 S3; do
    [ "$other" == "$name" ] && continue
    devices+="<device id=\"${st_id[$other]}\" name=\"$other\" compression=\"metadata\"><address>tcp://$(host_address "$other"):22000</address></device>"
  done
  sed -i \
    -e "s#<gui enabled#$devices<gui enabled#" \
    -e 's#<listenAddress>default</listenAddress>#<listenAddress>tcp://0.0.0.0:22000</listenAddress>#' \
    -e 's#<globalAnnounceServer>default</globalAnnounceServer>#<globalAnnounceServer></globalAnnounceServer>#' \
    -e 's#<globalAnnounceEnabled>true#<globalAnnounceEnabled>false#' \
    -e 's#<localAnnounceEnabled>true#<localAnnounceEnabled>false#' \
    -e 's#<relaysEnabled>true#<relaysEnabled>false#' \
    -e 's#<natEnabled>true#<natEnabled>false#' \
    -e 's#<startBrowser>true#<startBrowser>false#' \
    -e 's#<urAccepted>0#<urAccepted>-1#' \
    -e 's#<autoUpgradeIntervalH>12#<autoUpgradeIntervalH>0#' \
    -e 's#<crashReportingEnabled>true#<crashReportingEnabled>false#' \
    -e 's#<setLowPriority>true#<setLowPriority>false#' \
    -e 's#<stunKeepaliveStartS>180#<stunKeepaliveStartS>0#' \
    -e 's#<stunServer>default</stunServer>#<stunServer></stunServer>#' \
    "$dir/st/config.xml"
  # Not through host_exec: a function sent to the background would add a shell.
  ip netns exec "${host_ns[$name]}" env HOME="$dir/home" STNOUPGRADE=1 STNORESTART=1 syncthing serve --home "$dir/st" \
    --no-browser --no-restart --no-upgrade --gui-address "http://127.0.0.1:8384" --gui-apikey "${st_key[$name]}" \
    >"$dir/st.log" 2>&1 &
  st_monitor[$name]=$!
done
for name in S1 S2 S3; do
  for _ in $(seq 1 300); do
    st_api "$name" GET /rest/system/ping | grep -q pong && break
    sleep 0.1
  done
  st_api "$name" GET /rest/system/ping | grep -q pong || die "syncthing $name did not start: $(tail -5 "${host_dir[$name]}/st.log")"
  st_pid[$name]=$(pgrep -P "${st_monitor[$name]}" | head -1)
  [ -n "${st_pid[$name]}" ] || die "syncthing $name: no serving process under ${st_monitor[$name]}"
done
for _ in $(seq 1 300); do
  connections=$(st_api S2 GET /rest/system/connections)
  [ "$(grep -o '"connected":true' <<<"$connections" | wc -l)" -ge 2 ] && break
  sleep 0.2
done
[ "$(grep -o '"connected":true' <<<"$connections" | wc -l)" -ge 2 ] || die "syncthing devices did not connect"

# The sources' folders (hard links to A's old bytes), shared with S2 and
# scanned before any timing starts.
folder_json() {  # folder_json ID PATH TYPE DEVICE...
  local id=$1 path=$2 type=$3 devices="" d
  shift 3
  for d in "$@"; do devices+="${devices:+,}{\"deviceID\":\"${st_id[$d]}\"}"; done
  echo "{\"id\":\"$id\",\"label\":\"$id\",\"path\":\"$path\",\"type\":\"$type\",\"devices\":[$devices],\"rescanIntervalS\":3600,\"fsWatcherEnabled\":false,\"disableFsync\":true}"
}
mkdir -p "$work/S1/one" "$work/S1/two" "$work/S1/many" "$work/S3/two"
ln "$work/C/mods/big.scs" "$work/S1/one/big.bin"
ln "$work/C/mods/big.scs" "$work/S1/two/big.bin"
ln "$work/C/mods/big.scs" "$work/S3/two/big.bin"
for i in $(seq -f '%03g' 0 $((file_count - 1))); do ln "$a_mods/f$i.scs" "$work/S1/many/f$i.bin"; done
st_api S1 POST /rest/config/folders "$(folder_json one "$work/S1/one" sendonly S1 S2)" >/dev/null
st_api S1 POST /rest/config/folders "$(folder_json two "$work/S1/two" sendonly S1 S2 S3)" >/dev/null
st_api S1 POST /rest/config/folders "$(folder_json many "$work/S1/many" sendonly S1 S2)" >/dev/null
st_api S3 POST /rest/config/folders "$(folder_json two "$work/S3/two" sendonly S3 S2 S1)" >/dev/null

st_wait_scanned() {  # st_wait_scanned HOST FOLDER BYTES
  local status _
  for _ in $(seq 1 1200); do
    status=$(st_api "$1" GET "/rest/db/status?folder=$2")
    [ "$(json_number localBytes <<<"$status")" == "$3" ] && grep -q '"state":"idle"' <<<"$status" && return 0
    sleep 0.25
  done
  die "syncthing $1 did not scan $2: $status"
}
st_wait_scanned S1 one "$total_bytes"
st_wait_scanned S1 two "$total_bytes"
st_wait_scanned S1 many "$folder_bytes"
st_wait_scanned S3 two "$total_bytes"

# st_receive LABEL FOLDER BYTES SOURCE...: S2 accepts the folder at t0; done
# when it holds every byte of the global version.
st_in_sync() {  # st_in_sync FOLDER BYTES
  local status
  status=$(st_api S2 GET "/rest/db/status?folder=$1")
  [ "$(json_number inSyncBytes <<<"$status")" == "$2" ] && [ "$(json_number needBytes <<<"$status")" == "0" ] &&
    grep -q '"state":"idle"' <<<"$status"
}
st_receive() {
  local label=$1 folder=$2 bytes=$3 t0 t1 _
  shift 3
  mkdir -p "$work/S2/$folder"
  rss_reset "${st_pid[S1]}" "${st_pid[S2]}" "${st_pid[S3]}"
  warm_pages "$bytes"
  t0=$(now)
  st_api S2 POST /rest/config/folders "$(folder_json "$folder" "$work/S2/$folder" sendreceive S2 "$@")" >/dev/null
  for _ in $(seq 1 36000); do
    st_in_sync "$folder" "$bytes" && break
    sleep 0.05
  done
  t1=$(now)
  st_in_sync "$folder" "$bytes" || die "syncthing $label did not finish"
  s_secs[$label]=$(elapsed "$t0" "$t1")
  s_rss[$label]="S1 $(rss_peak_mib "${st_pid[S1]}") MiB, S3 $(rss_peak_mib "${st_pid[S3]}") MiB, S2 $(rss_peak_mib "${st_pid[S2]}") MiB"
  record "syncthing $label: ${s_secs[$label]} s, $(mbps "$bytes" "${s_secs[$label]}") MB/s; peak RSS ${s_rss[$label]}"
}
st_receive "(a) one source " one "$total_bytes" S1
cmp -s "$work/S1/one/big.bin" "$work/S2/one/big.bin" || die "syncthing (a): bytes differ"
st_receive "(b) two sources" two "$total_bytes" S1 S3
cmp -s "$work/S1/two/big.bin" "$work/S2/two/big.bin" || die "syncthing (b): bytes differ"
st_receive "(c) folder     " many "$folder_bytes" S1
for i in $(seq -f '%03g' 0 $((file_count - 1))); do
  cmp -s "$a_mods/f$i.scs" "$work/S2/many/f$i.bin" || die "syncthing (c): f$i differs"
done

# (d) S1's folder "one" gets the new version (A's file), S2 holds the old one.
in_bytes() {  # what S2 received over all its connections
  st_api S2 GET /rest/system/connections | grep -o '"total":{[^}]*}' | json_number inBytesTotal
}
# Syncthing moves a finished file into place, so a new inode means it arrived.
before_bytes=$(in_bytes)
old_inode=$(stat -c %i "$work/S2/one/big.bin")
rss_reset "${st_pid[S1]}" "${st_pid[S2]}"
t0=$(now)
ln -f "$a_mods/big.scs" "$work/S1/one/big.bin"
st_api S1 POST "/rest/db/scan?folder=one" >/dev/null
for _ in $(seq 1 36000); do
  [ "$(stat -c %i "$work/S2/one/big.bin" 2>/dev/null)" != "$old_inode" ] && st_in_sync one "$total_bytes" && break
  sleep 0.05
done
t1=$(now)
cmp -s "$a_mods/big.scs" "$work/S2/one/big.bin" || die "syncthing update did not arrive"
s_update_bytes=$(($(in_bytes) - before_bytes))
record "syncthing (d) update     : $(elapsed "$t0" "$t1") s (rescan included), $s_update_bytes bytes received by S2 (all connections); peak RSS S1 $(rss_peak_mib "${st_pid[S1]}") MiB, S2 $(rss_peak_mib "${st_pid[S2]}") MiB"

echo
echo "summary ($size_mib MiB, $file_count files; MB = 10^6 bytes)"
for label in "(a) one source " "(b) two sources" "(c) folder     "; do
  echo "  $label  kalvreth ${k_secs[$label]} s (failed tries ${k_fail[$label]}), syncthing ${s_secs[$label]} s, speed ratio kalvreth/syncthing $(ratio "${s_secs[$label]}" "${k_secs[$label]}")"
done
echo "  (d) update           kalvreth $k_update_bytes bytes ($k_update_requests blocks), syncthing $s_update_bytes bytes"
