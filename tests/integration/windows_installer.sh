#!/usr/bin/env bash
# The installer kalvreth-setup.exe under Wine: a silent install (/S) puts both
# programs into Program Files with a Start-menu entry and an uninstaller
# registered with Windows; a silent uninstall removes them again. Run by
# scripts/windows-test.sh, which starts the Wine server (WINEPREFIX is set).
set -uo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
root=$(cd "$here/../.." && pwd)
setup="$root/build-windows/kalvreth-setup.exe"
source "$here/assertions.sh"
[ -n "${WINEPREFIX:-}" ] || give_up "WINEPREFIX is not set (scripts/windows-test.sh sets it)"
[ -f "$setup" ] || give_up "missing $setup (scripts/build-windows.sh builds it)"

program_dir="$WINEPREFIX/drive_c/Program Files/Kalvreth"
start_menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kalvreth"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kalvreth'
run() { "$root/scripts/wine-run.sh" "$@"; }

check "the silent install succeeds" "0" "$(run "$setup" /S >/dev/null 2>&1; echo $?)"
for file in kalvreth.exe kalvreth-node.exe uninstall.exe; do
  check "$file is installed" "yes" "$([ -f "$program_dir/$file" ] && echo yes || echo no)"
done
check "the installed node is the built one" "same" \
  "$(same_bytes "$program_dir/kalvreth-node.exe" "$root/build-windows/kalvreth-node.exe")"
check "the Start-menu entry" "yes" "$([ -f "$start_menu/Kalvreth.lnk" ] && echo yes || echo no)"
check "the uninstaller is registered" "1" \
  "$(run reg query "$uninstall_key" /v UninstallString 2>/dev/null | grep -c 'uninstall.exe')"
check "the installed node starts" "0" "$(run "$program_dir/kalvreth-node.exe" --help >/dev/null 2>&1; echo $?)"

# The uninstaller copies itself away and runs from there: wait for its work.
run "$program_dir/uninstall.exe" /S >/dev/null 2>&1
for _ in $(seq 1 600); do
  [ -e "$program_dir" ] || [ -e "$start_menu" ] || break
  sleep 0.1
done
check "the programs are removed" "no" "$([ -e "$program_dir" ] && echo yes || echo no)"
check "the Start-menu entry is removed" "no" "$([ -e "$start_menu" ] && echo yes || echo no)"
check "the registration is removed" "0" \
  "$(run reg query "$uninstall_key" 2>/dev/null | grep -c 'UninstallString')"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
