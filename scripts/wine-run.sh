#!/usr/bin/env bash
# Runs one Windows program under Wine for the tests: headless, without Wine's
# debug output, in the Wine prefix of $WINEPREFIX, with the carriage returns
# of Windows line ends taken out of its output. The exit code is the
# program's. A Wine server must already run for that prefix (started with its
# standard streams on files: one started from here would hold this script's
# pipes open after the program has ended).
set -uo pipefail
: "${WINEPREFIX:?wine-run.sh needs WINEPREFIX (scripts/windows-test.sh sets it)}"
export WINEDEBUG=-all DISPLAY=""
# sed -u passes each line on at once: a test waits for a program's lines
# while it runs (tr would hold them back until the program ends).
wine "$@" 2> >(sed -u 's/\r//g' >&2) | sed -u 's/\r//g'
exit "${PIPESTATUS[0]}"
