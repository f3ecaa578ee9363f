#!/usr/bin/env bash
# The Windows part of the tests. Builds the Windows programs
# (scripts/build-windows.sh), then, inside a network namespace of its own,
# runs the Windows unit tests under Wine (ctest, one test per program), checks
# the programs (tests/integration/windows_programs.sh) and the installer
# (windows_installer.sh), and the interop test between a Linux kalvreth-node
# and kalvreth-node.exe (windows_interop.sh, which needs build/kalvreth-node).
# Wine runs headless with a fresh prefix in build-windows/.
#   KALVRETH_WINDOWS_TESTS  the parts to run (default "unit programs installer
#                           interop"); extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${KALVRETH_NETNS:-}" != "1" ]; then
  scripts/build-windows.sh
  exec scripts/netns-run.sh "$0" "$@"
fi

build="$PWD/build-windows"
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all DISPLAY=""
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"  # the server starts in it
# Wine's server and its helper processes outlive the program that started
# them and keep its standard streams open: started here with files, never
# with the pipes of a test's output.
wineserver -p >"$build/wineserver.log" 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
start=$(date +%s)
wineboot -i >"$build/wineboot.log" 2>&1 </dev/null
echo "windows-test: Wine prefix ready in $(($(date +%s) - start)) s"

parts=" ${KALVRETH_WINDOWS_TESTS:-unit programs installer interop} "
status=0
# Runs one part and says how long it took.
part() {
  local name="$1" begun=$SECONDS
  shift
  [[ "$parts" == *" $name "* ]] || return 0
  "$@" || status=1
  echo "windows-test: $name took $((SECONDS - begun)) s"
}
# As on Linux, a failed test runs once more before it counts (Wine's network
# stack is slow and timing-dependent steps feel it; every failure stays in
# the output).
part unit ctest --test-dir "$build" --output-on-failure -j2 --repeat until-pass:2 "$@"
part programs bash tests/integration/windows_programs.sh
part installer bash tests/integration/windows_installer.sh
if [ -x build/kalvreth-node ]; then
  part interop bash tests/integration/windows_interop.sh
elif [[ "$parts" == *" interop "* ]]; then
  echo "windows-test: build/kalvreth-node is missing (scripts/build.sh builds it); the interop test did not run" >&2
  status=1
fi
exit "$status"
