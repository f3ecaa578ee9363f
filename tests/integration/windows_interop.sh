#!/usr/bin/env bash
# A Linux kalvreth-node and the Windows kalvreth-node.exe under Wine, in one
# network namespace, driven only over their web APIs: they become friends
# (save_config), find each other by local discovery on the loopback link,
# list each other's files (LIST), download a file each way (the Windows one
# with a name outside ASCII) with matching BLAKE3 hashes, and chat. Run by
# scripts/windows-test.sh, which builds both programs and starts the Wine
# server; needs WINEPREFIX and a namespace of its own.
#   KALVRETH_INTEROP_MIB  size of each file in MiB (default 64)
set -uo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
root=$(cd "$here/../.." && pwd)
linux_node="$root/build/kalvreth-node"
windows_node="$root/build-windows/kalvreth-node.exe"
source "$here/assertions.sh"
source "$here/node_config.sh"

[ "${KALVRETH_NETNS:-}" == "1" ] || give_up "run inside a network namespace (scripts/windows-test.sh)"
[ -n "${WINEPREFIX:-}" ] || give_up "WINEPREFIX is not set (scripts/windows-test.sh sets it)"
for tool in curl b3sum winepath; do command -v "$tool" >/dev/null || give_up "missing $tool"; done
[ -x "$linux_node" ] || give_up "missing $linux_node (scripts/build.sh builds it)"
[ -f "$windows_node" ] || give_up "missing $windows_node (scripts/build-windows.sh builds it)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Local discovery sends to a multicast group: on the loopback link here.
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo 2>/dev/null

mib=1048576
size_mib=${KALVRETH_INTEROP_MIB:-64}
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || give_up "KALVRETH_INTEROP_MIB must be a whole number of MiB"
linux_web=127.0.0.1:58365
windows_web=127.0.0.1:58366
mkdir -p "$work/L/config" "$work/L/mods" "$work/W/config" "$work/W/mods"
linux_file="linux side.scs"
windows_file=$'\xc5\x91sz caf\xc3\xa9.scs'  # "ősz café.scs"
head -c $((size_mib * mib)) /dev/urandom >"$work/L/mods/$linux_file"
head -c $((size_mib * mib - 777)) /dev/urandom >"$work/W/mods/$windows_file"

windows_path() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
write_node_config "$work/L/config" "$work/L/mods"
write_node_config "$work/W/config" "$(windows_path "$work/W/mods" | sed 's/\\/\\\\/g')"

declare -A web token
web[L]=$linux_web
web[W]=$windows_web
start=$SECONDS
"$linux_node" --config-dir "$work/L/config" --listen "$linux_web" >"$work/L/node.out" 2>&1 &
pids+=($!)
"$root/scripts/wine-run.sh" "$windows_node" --config-dir "$(windows_path "$work/W/config")" \
  --listen "$windows_web" >"$work/W/node.out" 2>&1 &
pids+=($!)
for side in L W; do
  if ! wait_for "$work/$side/node.out" '^Web UI: ' 120; then
    cat "$work/$side/node.out"
    give_up "the $side node did not start"
  fi
  url=$(grep -m1 '^Web UI: ' "$work/$side/node.out")
  token[$side]=${url##*token=}
done
echo "windows_interop: both nodes serve their web interface after $((SECONDS - start)) s"

invoke() {  # invoke SIDE COMMAND JSON -> "STATUS BODY"
  local body
  body=$(mktemp "$work/body.XXXXXX")
  curl -s -m "${INVOKE_TIMEOUT:-300}" -o "$body" -w '%{http_code}' -X POST \
    -H "Authorization: Bearer ${token[$1]}" -H 'Content-Type: application/json' \
    --data-binary "$3" "http://${web[$1]}/api/invoke/$2"
  printf ' %s' "$(cat "$body")"
  rm -f "$body"
}

peer_id() {
  local _ id
  for _ in $(seq 1 300); do
    id=$(invoke "$1" get_config '{}' | grep -o '"local_peer_id":"[0-9a-f]\{64\}"' | cut -d'"' -f4)
    [ -n "$id" ] && echo "$id" && return 0
    sleep 0.2
  done
  return 1
}
L=$(peer_id L) || give_up "the Linux node wrote no local_peer_id"
W=$(peer_id W) || give_up "the Windows node wrote no local_peer_id"
check "two node ids" "2" "$(printf '%s\n' "$L" "$W" | sort -u | wc -l)"

befriend() {  # befriend SIDE NICK ID: the friends list through get_config and save_config
  local config
  config=$(invoke "$1" get_config '{}')
  config=${config#* }
  config=$(printf '%s' "$config" | sed "s/\"friends\":\[[^]]*\]/\"friends\":[{\"nickname\":\"$2\",\"peer_id\":\"$3\"}]/")
  invoke "$1" save_config "{\"config\":$config}"
}
check "the Linux node saves its friend" "200 null" "$(befriend L Win "$W")"
check "the Windows node saves its friend" "200 null" "$(befriend W Lin "$L")"
check "the Windows node's friend is in its file" "1" \
  "$(grep -c "\"peer_id\": \"$L\"" "$work/W/config/kalvreth_config.json")"

# LIST each way, once discovery has told each node where the other is.
list_of() {  # list_of SIDE ID: the friend's list as sync_with_friend returns it
  local _ reply
  for _ in $(seq 1 60); do
    reply=$(INVOKE_TIMEOUT=60 invoke "$1" sync_with_friend "{\"peerId\":\"$2\",\"game\":\"ATS\"}")
    [ "${reply%% *}" == "200" ] && echo "$reply" && return 0
    sleep 1
  done
  echo "$reply"
  return 1
}
start=$SECONDS
w_list=$(list_of L "$W") || give_up "the Linux node cannot list the Windows node's files: $w_list"
l_list=$(list_of W "$L") || give_up "the Windows node cannot list the Linux node's files: $l_list"
echo "windows_interop: both lists after $((SECONDS - start)) s"
w_hash=$(b3sum --no-names "$work/W/mods/$windows_file")
l_hash=$(b3sum --no-names "$work/L/mods/$linux_file")
check "the Windows node lists its file with its hash" "1" \
  "$(printf '%s' "$w_list" | grep -c "\"name\":\"$windows_file\",\"size\":$((size_mib * mib - 777)),\"hash\":\"$w_hash\"")"
check "the Linux node lists its file with its hash" "1" \
  "$(printf '%s' "$l_list" | grep -c "\"name\":\"$linux_file\",\"size\":$((size_mib * mib)),\"hash\":\"$l_hash\"")"

# A file each way.
start=$SECONDS
check "the Linux node downloads the Windows file" "200 null" \
  "$(invoke L download_p2p "{\"peerIds\":[\"$W\"],\"game\":\"ATS\",\"filename\":\"$windows_file\"}")"
echo "windows_interop: Windows to Linux, $size_mib MiB in $((SECONDS - start)) s"
check "the downloaded Windows file" "same" "$(same_bytes "$work/L/mods/$windows_file" "$work/W/mods/$windows_file")"
start=$SECONDS
check "the Windows node downloads the Linux file" "200 null" \
  "$(invoke W download_p2p "{\"peerIds\":[\"$L\"],\"game\":\"ATS\",\"filename\":\"$linux_file\"}")"
echo "windows_interop: Linux to Windows, $size_mib MiB in $((SECONDS - start)) s"
check "the downloaded Linux file" "same" "$(same_bytes "$work/W/mods/$linux_file" "$work/L/mods/$linux_file")"
# The folder watcher brings the new file into the list a moment later.
listed_fetched() {
  local _
  for _ in $(seq 1 30); do
    invoke W list_mod_files '{"game":"ATS"}' >"$work/w_list.json"
    grep -q "\"name\":\"$linux_file\",\"size\":$((size_mib * mib)),\"hash\":\"$l_hash\"" "$work/w_list.json" && echo yes &&
      return 0
    sleep 1
  done
  echo "no: $(cat "$work/w_list.json")"
}
check "the Windows node lists the file it fetched" "yes" "$(listed_fetched)"

# Chat each way, kept in both histories.
check "Linux says hello" "200 null" \
  "$(invoke L send_chat "{\"peerId\":\"$W\",\"nickname\":\"Lin\",\"message\":\"hola desde Linux\"}")"
check "Windows answers" "200 null" \
  "$(invoke W send_chat "{\"peerId\":\"$L\",\"nickname\":\"Win\",\"message\":\"ol\u00e1 do Windows\"}")"
for side in L W; do
  history=$(invoke "$side" get_chat_history '{}')
  check "$side keeps both messages" "2" "$(printf '%s' "$history" | grep -o -e 'hola desde Linux' -e 'olá do Windows' |
    sort -u | wc -l)"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
