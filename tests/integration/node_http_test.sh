#!/usr/bin/env bash
# Starts kalvreth-node with a temporary configuration folder and drives it over
# its web API: access guard, the page's icon, configuration round trip, a scan,
# a watcher event on the event stream, a deletion, a clean stop on SIGTERM and
# a console free of stray output. Runs inside a
# private network namespace (scripts/netns-run.sh).
set -uo pipefail

build="${KALVRETH_BUILD:-build}"
node="$build/kalvreth-node"
work=$(mktemp -d)
node_pid=""
sse_pid=""

cleanup() {
  [ -n "$sse_pid" ] && kill "$sse_pid" 2>/dev/null
  [ -n "$node_pid" ] && kill -9 "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/assertions.sh"
source "$(dirname "${BASH_SOURCE[0]}")/node_config.sh"

mods="$work/mods"
mkdir -p "$work/config" "$mods"
printf 'one' >"$mods/one.scs"
printf 'two' >"$mods/two.zip"
printf 'ignored' >"$mods/notes.rar"
write_node_config "$work/config" "$mods"

"$node" --listen 0.0.0.0:1 --config-dir "$work/config" >"$work/refused.out" 2>&1
check "non-loopback listen address refused" "2" "$?"

HOME="$work/home" "$node" --config-dir "$work/config" --listen 127.0.0.1:58365 --dht-bootstrap "" >"$work/node.out" 2>&1 &
node_pid=$!
if ! wait_for "$work/node.out" "^Web UI: " 30; then
  echo "kalvreth-node did not start:"; cat "$work/node.out"
  echo "0 passed, 1 failed"; exit 1
fi
url=$(grep -m1 '^Web UI: ' "$work/node.out" | sed 's/^Web UI: //')
token=${url##*token=}
base="http://127.0.0.1:58365"
check "token is 64 lower-case hex" "64" "$(printf '%s' "$token" | grep -E -c '^[0-9a-f]{64}$' | sed 's/1/64/')"
check "token file is owner-only" "600" "$(stat -c %a "$work/config/web_token")"
check "the token is not in the engine log" "0" "$(grep -c "$token" "$work/config/kalvreth.log")"
# Browsers ask for the icon by themselves, without the token.
check "the page's icon" "200 image/png" "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "$base/favicon.ico")"

invoke() {  # invoke COMMAND JSON -> "STATUS BODY"
  curl -s -o "$work/body" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "$2" "$base/api/invoke/$1"
  printf ' %s' "$(cat "$work/body")"
}

check "no token" "401" "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/api/invoke/get_config")"
check "foreign Host header" "403" "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.example:58365' \
  -H "Authorization: Bearer $token" -X POST "$base/api/invoke/get_config")"
check "ACL refusal" '400 "Command get_secret not allowed by ACL"' "$(invoke get_secret '{}')"
check "malformed JSON" "400" "$(invoke get_config '{"x":' | cut -d' ' -f1)"
check "wrong argument type" \
  '400 "invalid args `game` for command `list_mod_files`: invalid type: integer `7`, expected a string"' \
  "$(invoke list_mod_files '{"game":7}')"

# The start-up scan listed the two mod files, never the .rar.
files=$(invoke list_mod_files '{"game":"ATS"}')
check "list_mod_files status" "200" "${files%% *}"
check "two mod files listed" "2" "$(printf '%s' "${files#* }" | grep -o '"name":' | wc -l)"
check "one.scs hash" "$(b3sum --no-names "$mods/one.scs")" \
  "$(printf '%s' "${files#* }" | grep -o '"name":"one.scs","size":3,"hash":"[0-9a-f]*"' | sed 's/.*"hash":"//;s/"$//')"

# Configuration round trip through the API, read back from the file.
config=$(invoke get_config '{}')
new_config=$(printf '%s' "${config#* }" | sed 's/"language":"es"/"language":"en"/')
check "save_config" "200 null" "$(invoke save_config "{\"config\":$new_config}")"
check "language saved in the file" "1" "$(grep -c '"language": "en"' "$work/config/kalvreth_config.json")"
check "get_config after save" "1" "$(invoke get_config '{}' | grep -c '"language":"en"')"

# A new mod file reaches the event stream as one mod-folder-changed.
curl -s -N -H "Authorization: Bearer $token" "$base/api/events" >"$work/events" &
sse_pid=$!
sleep 0.5
printf 'three' >"$mods/three.scs"
if wait_for "$work/events" "event: mod-folder-changed" 15; then
  check "watcher event on the stream" "ok" "ok"
else
  check "watcher event on the stream" "event: mod-folder-changed" "$(tail -5 "$work/events")"
fi
check "engine-log events on the stream" "1" "$(grep -c -m1 'event: engine-log' "$work/events")"
check "new file listed" "3" "$(invoke list_mod_files '{"game":"ats"}' | grep -o '"name":' | wc -l)"

# Deletion: one existing, one missing file.
check "delete_files_bulk reports the missing file" \
  "400 \"[FS] Deletion Errors: $mods/missing.scs: [FS] File not found for deletion\"" \
  "$(invoke delete_files_bulk "{\"paths\":[\"$mods/one.scs\",\"$mods/missing.scs\"]}")"
check "deleted file is gone" "no" "$([ -e "$mods/one.scs" ] && echo yes || echo no)"

# Stop like closing the window: the closing line, exit status 0.
kill -TERM "$node_pid"
wait "$node_pid"
check "exit status on SIGTERM" "0" "$?"
node_pid=""
check "closing line" "1" "$(grep -c '^\[SYS\] App Closing. Firewall Cleaned.$' "$work/node.out")"
# The console carries the address line and log lines only: nothing that a
# library prints by itself (the namespace has no route, so the router search
# cannot be sent).
check "nothing but log lines on the console" "" "$(grep -v -E '^(Web UI: |\[)' "$work/node.out")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
