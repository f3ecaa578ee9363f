#!/usr/bin/env bash
# Smoke test of the desktop window under a virtual X display: without a display
# it refuses at once and names kalvreth-node; with one it opens the window
# (title, role, size), the page starts and calls frontend_ready through the
# bridge, a screenshot shows a rendered page, and closing the window (as a
# window manager does) or a stop signal runs the close hook and ends the
# program. Runs inside a private network namespace (scripts/netns-run.sh).
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
app="$build/kalvreth"
title='Kalvreth v0.3.1 - Skerrafin 2'
closing='[SYS] App Closing. Firewall Cleaned.'

if [ ! -x "$app" ]; then
  echo "SKIP: $app was not built (WebKitGTK 4.1 missing or KALVRETH_DESKTOP=OFF)"
  echo "0 passed, 0 failed"
  exit 0
fi
for tool in Xvfb xdotool xprop import identify dbus-run-session /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing tool $tool: run scripts/setup.sh"
    echo "0 passed, 1 failed"
    exit 1
  fi
done
if ! /usr/bin/python3 -c 'import Xlib' 2>/dev/null; then
  echo "missing python3-xlib: run scripts/setup.sh"
  echo "0 passed, 1 failed"
  exit 1
fi

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/assertions.sh"

wait_for() {  # wait_for FILE PATTERN SECONDS
  for _ in $(seq 1 $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A fresh user for every run: nothing of the machine's own is read or written.
fresh_user() {  # fresh_user NAME -> sets the environment for one run
  local home="$work/$1"
  mkdir -p "$home/config" "$home/data" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
  export XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1
}

# ---- no display: refused at once, before anything is written
fresh_user headless
env -u DISPLAY -u WAYLAND_DISPLAY "$app" >"$work/headless.out" 2>"$work/headless.err"
check "no display: exit status" "1" "$?"
check "no display: names kalvreth-node" "1" "$(grep -c 'run kalvreth-node instead' "$work/headless.err")"
check "no display: nothing written" "" "$(find "$HOME" -mindepth 2 | head -3)"
DISPLAY=":4099" "$app" >"$work/baddisplay.out" 2>"$work/baddisplay.err"
check "display that cannot be opened: exit status" "1" "$?"
check "display that cannot be opened: names kalvreth-node" "1" \
  "$(grep -c 'run kalvreth-node instead' "$work/baddisplay.err")"

# ---- a virtual display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:"; cat "$work/xvfb.err"
  echo "$passed passed, $((failed + 1)) failed"; exit 1
fi
export DISPLAY=":$(head -1 "$work/display")"

start_app() {  # start_app NAME
  fresh_user "$1"
  dbus-run-session -- "$app" >"$work/$1.out" 2>"$work/$1.err" &
  app_pid=$!
}

window_id() {
  for _ in $(seq 1 100); do
    local id
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.1
  done
}

# ---- first run: window, page, screenshot, close request
start_app window
if ! wait_for "$work/window.out" "[SYS] Frontend READY. Scanning..." 90; then
  echo "the page did not report ready; output:"; cat "$work/window.out" "$work/window.err" | tail -40
  echo "$passed passed, $((failed + 1)) failed"; exit 1
fi
check "page called frontend_ready" "ok" "ok"
wid=$(window_id)
check "one window with the title" "1" "$(xdotool search --onlyvisible --name "^${title}\$" | wc -l)"
check "window role" 'WM_WINDOW_ROLE(STRING) = "main"' "$(xprop -id "$wid" WM_WINDOW_ROLE 2>&1)"
check "window size" "800x600" "$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')"

# The page paints shortly after its start-up chain: a blank or flat window
# has a handful of colours, text and the logo bring hundreds.
colours=0
for _ in $(seq 1 50); do
  import -window "$wid" "$work/window.png" 2>/dev/null &&
    colours=$(identify -format '%k' "$work/window.png" 2>/dev/null || echo 0)
  [ "$colours" -gt 100 ] && break
  sleep 0.2
done
check "screenshot shows a rendered page (more than 100 colours)" "yes" \
  "$([ "$colours" -gt 100 ] && echo yes || echo "no: $colours")"

# What a window manager sends when the close button is clicked.
/usr/bin/python3 - "$wid" <<'PY'
import sys
from Xlib import X, display, protocol
d = display.Display()
window = d.create_resource_object("window", int(sys.argv[1]))
message = protocol.event.ClientMessage(
    window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
    data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
window.send_event(message, event_mask=X.NoEventMask)
d.flush()
PY
wait_exit "$app_pid" 20
check "close request: exit status" "0" "$exit_status"
app_pid=""
check "close request: closing line once" "1" "$(grep -cxF "$closing" "$work/window.out")"
check "closing line after frontend_ready" "$closing" \
  "$(grep -F -e "$closing" -e 'Frontend READY' "$work/window.out" | tail -1)"
check "set-up ran before the page" "1" \
  "$(awk '/Cycle finished/ && !ready {setup=1} /Frontend READY/ {ready=1} END {print setup+0}' "$work/window.out")"

# ---- second run: a stop signal closes the window the same way
start_app signal
if wait_for "$work/signal.out" "[SYS] Frontend READY. Scanning..." 90; then
  # dbus-run-session passes nothing on: signal the program itself.
  pid=$(pgrep -P "$app_pid" -x kalvreth | head -1)
  kill -TERM "$pid"
  wait_exit "$app_pid" 20
  check "SIGTERM: exit status" "0" "$exit_status"
  app_pid=""
  check "SIGTERM: closing line" "1" "$(grep -cxF "$closing" "$work/signal.out")"
else
  check "second run reported ready" "yes" "no"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
