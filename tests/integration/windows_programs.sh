#!/usr/bin/env bash
# The Windows programs as built: linked statically, so that they load no DLL
# beyond Windows' own, and kalvreth-node.exe answers its options under Wine as
# on Linux. Run by scripts/windows-test.sh (WINEPREFIX is set, a Wine server
# runs).
set -uo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
root=$(cd "$here/../.." && pwd)
build="$root/build-windows"
source "$here/assertions.sh"
[ -n "${WINEPREFIX:-}" ] || give_up "WINEPREFIX is not set (scripts/windows-test.sh sets it)"
command -v x86_64-w64-mingw32-objdump >/dev/null || give_up "missing x86_64-w64-mingw32-objdump"

# DLLs that every Windows 10 and 11 installation has.
system_dlls=" advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll
  ncrypt.dll ole32.dll oleaut32.dll shell32.dll user32.dll ws2_32.dll "
for program in kalvreth-node.exe kalvreth.exe; do
  [ -f "$build/$program" ] || give_up "missing $build/$program (scripts/build-windows.sh builds it)"
  others=""
  for dll in $(x86_64-w64-mingw32-objdump -p "$build/$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'); do
    [[ "$system_dlls" == *" $dll "* ]] || others+="$dll "
  done
  check "$program loads only Windows' own DLLs" "" "$others"
done

node() { "$root/scripts/wine-run.sh" "$build/kalvreth-node.exe" "$@"; }
check "--help prints the usage" "1" "$(node --help 2>/dev/null | grep -c '^usage: kalvreth-node')"
check "an unknown option is refused" "2" "$(node --bogus >/dev/null 2>&1; echo $?)"
check "a listen address off the loopback is refused" "2" "$(node --listen 10.0.0.1:80 >/dev/null 2>&1; echo $?)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
