#!/usr/bin/env bash
# The Windows programs as built: linked statically, so that they load no DLL
# beyond Windows' own, kalvreth-node.exe answers its options under Wine as on
# Linux, and the DHT is in: kalvreth-relay.exe --dht and kalvreth-dht-lab.exe,
# each the other's peer, answer a raw DHT client from outside (dht_probe.py),
# learn of each other, and an item stored on one is found by a lookup that
# starts at the other. Run by scripts/windows-test.sh (WINEPREFIX is set, a
# Wine server runs, a network namespace of its own).
set -uo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
root=$(cd "$here/../.." && pwd)
build="$root/build-windows"
probe="$here/dht_probe.py"
source "$here/assertions.sh"
[ "${KALVRETH_NETNS:-}" == "1" ] || give_up "run inside a network namespace (scripts/windows-test.sh)"
[ -n "${WINEPREFIX:-}" ] || give_up "WINEPREFIX is not set (scripts/windows-test.sh sets it)"
for tool in x86_64-w64-mingw32-objdump python3 winepath; do command -v "$tool" >/dev/null || give_up "missing $tool"; done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# DLLs that every Windows 10 and 11 installation has.
system_dlls=(advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll
  ncrypt.dll ole32.dll oleaut32.dll shell32.dll user32.dll ws2_32.dll)
for program in kalvreth-node.exe kalvreth.exe kalvreth-relay.exe; do
  [ -f "$build/$program" ] || give_up "missing $build/$program (scripts/build-windows.sh builds it)"
  others=""
  for dll in $(x86_64-w64-mingw32-objdump -p "$build/$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'); do
    [[ " ${system_dlls[*]} " == *" $dll "* ]] || others+="$dll "
  done
  check "$program loads only Windows' own DLLs" "" "$others"
done

node() { "$root/scripts/wine-run.sh" "$build/kalvreth-node.exe" "$@"; }
check "--help prints the usage" "1" "$(node --help 2>/dev/null | grep -c '^usage: kalvreth-node')"
check "an unknown option is refused" "2" "$(node --bogus >/dev/null 2>&1; echo $?)"
check "a listen address off the loopback is refused" "2" "$(node --listen 10.0.0.1:80 >/dev/null 2>&1; echo $?)"

# The DHT. Wine runs each program as the process that `wine` starts, so its
# id is the one to end. Both nodes are on 127.0.0.1 (Wine 8 binds a UDP socket
# given a loopback address that no interface has to every address, and its
# answers would come from 127.0.0.1), hence the open routing; the probe asks
# from an address of its own (libtorrent limits the queries from one address).
start_windows() {  # start_windows NAME PROGRAM ARGS...: output in $work/NAME.out (Windows line ends)
  local name=$1 program=$2
  shift 2
  wine "$build/$program" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pids+=($!)
}
output() { tr -d '\r' <"$work/$1.out"; }
dht_line() {  # dht_line NAME: the address of its "DHT on" line, once it printed one
  wait_for "$work/$1.out" '^DHT on ' 120 && output "$1" | sed -n 's/^DHT on //p'
}
for program in kalvreth-relay.exe kalvreth-dht-lab.exe; do
  [ -f "$build/$program" ] || give_up "missing $build/$program (scripts/build-windows.sh builds it)"
done
start_windows lab kalvreth-dht-lab.exe --listen 127.0.0.1:0 --open-routing
lab=$(dht_line lab) || give_up "kalvreth-dht-lab.exe printed no DHT line: $(cat "$work/lab.err")"
check "kalvreth-dht-lab.exe: its DHT line has the real port ($lab)" "yes" \
  "$(echo "$lab" | grep -qx '127\.0\.0\.1:[1-9][0-9]*' && echo yes)"
start_windows relay kalvreth-relay.exe --listen 127.0.0.1:0 --key-file "$(winepath -w "$work/relay.key" 2>/dev/null)" \
  --dht 127.0.0.1:0 --dht-peer "$lab" --dht-open-routing
relay=$(dht_line relay) || give_up "kalvreth-relay.exe printed no DHT line: $(cat "$work/relay.out" "$work/relay.err")"
check "kalvreth-relay.exe: the relay line, then the DHT line" "Relay on 127.0.0.1:|DHT on 127.0.0.1:" \
  "$(output relay | sed -E 's/^Relay [0-9a-f]{64} /Relay /; s/:[0-9]+$/:/' | paste -sd'|')"
for name in lab relay; do
  check "the $name's DHT answers a ping with an id of its own" "yes" \
    "$(python3 "$probe" 127.0.0.9 ping "${!name}" | grep -q '^id [0-9a-f]\{40\}$' && echo yes)"
done
check "the relay's DHT knows the lab node" "yes" "$(dht_knows "$relay" "$lab" 20 && echo yes)"
check "the lab node knows the relay's DHT" "yes" "$(dht_knows "$lab" "$relay" 20 && echo yes)"
target=$(python3 "$probe" 127.0.0.9 put "$lab" "mods-at-the-lab")
check "an item stored on the lab node: its target" "yes" "$(echo "$target" | grep -qx '[0-9a-f]\{40\}' && echo yes)"
check "a lookup from the relay's DHT finds it on the lab node" "value mods-at-the-lab from $lab" \
  "$(python3 "$probe" 127.0.0.9 get "$relay" "$target")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
