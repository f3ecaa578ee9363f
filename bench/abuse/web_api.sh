#!/usr/bin/env bash
# The local web API of a real kalvreth-node under a hostile local client,
# and how fast the node stops. While each attack runs, a good client calls
# get_config again and again (a new connection each time, as curl does) and
# its worst latency is printed beside the goal:
#   (a) 256 idle TCP connections,
#   (b) 40 slowloris connections (a header line every second, never the end),
#   (c) 15 connections that send half a request head and wait,
#   (d) a 16 MiB argument body of many objects (with the token), also with
#       the time that request takes and the node's CPU time meanwhile;
# the attackers reconnect whenever the node closes them. Then the time a node
# takes to end after SIGTERM (e) during its first seconds (the router search
# runs) and (f) while it hashes a 64 GiB (sparse) mod file at start-up.
#
#   bench/abuse_bench.sh web_api     (runs this inside a network namespace)
#
# Needs kalvreth-node from $KALVRETH_BUILD (default ./build) and python3.
# ABUSE_SECONDS (default 8) sets how long each attack lasts, ABUSE_BODY_MIB
# (default 16) the size of the body of (d).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${KALVRETH_BUILD:-$here/../../build}
node=$build/kalvreth-node
seconds=${ABUSE_SECONDS:-8}
port=58365
[ -x "$node" ] || { echo "kalvreth-node not found at $node: build it or set KALVRETH_BUILD" >&2; exit 1; }
if [ "${KALVRETH_NETNS:-}" != "1" ]; then
  exec "$here/../../scripts/netns-run.sh" bash "${BASH_SOURCE[0]}" "$@"
fi

work=$(mktemp -d)
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill -9 "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# start_node NAME [MODS]: a fresh node with its own home and configuration.
start_node() {
  local dir=$work/$1
  mkdir -p "$dir/home" "$dir/config"
  if [ -n "${2:-}" ]; then
    printf '{"local_peer_id":"","ats_path":"%s","ets2_path":"","friends":[],"blacklist":[],"ignored_files":[],"friends_only":true,"language":"en"}\n' \
      "$2" >"$dir/config/kalvreth_config.json"
  fi
  HOME="$dir/home" "$node" --config-dir "$dir/config" --listen "127.0.0.1:$port" >"$dir/node.out" 2>&1 &
  node_pid=$!
  out=$dir/node.out
  config=$dir/config
}

wait_for_line() {  # wait_for_line FILE PATTERN SECONDS
  for _ in $(seq 1 $(($3 * 20))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# stop_time: seconds from SIGTERM until the node is gone (a node still there
# after 60 s is killed and counts as 60).
stop_time() {
  local start end
  start=$(date +%s.%N)
  kill -TERM "$node_pid"
  for _ in $(seq 1 6000); do
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.01
  done
  end=$(date +%s.%N)
  kill -9 "$node_pid" 2>/dev/null
  wait "$node_pid" 2>/dev/null
  node_pid=""
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }'
}

verdict() {  # verdict VALUE LIMIT
  awk -v v="$1" -v l="$2" 'BEGIN { print (v < l) ? "ok" : "MISSED" }'
}

# ---- the web API under attack
start_node web
wait_for_line "$out" '^Web UI: ' 60 || { echo "kalvreth-node did not start"; cat "$out"; exit 1; }
token=$(cat "$config/web_token")

python3 - "$port" "$token" "$seconds" "$node_pid" "${ABUSE_BODY_MIB:-16}" <<'PY'
import os, socket, sys, threading, time

port, token, seconds, pid = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
body_mib = int(sys.argv[5])
host = "127.0.0.1:%d" % port
ticks = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks

def call(command, body, timeout=60.0):
    """One POST on a new connection; (seconds, status line)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        head = ("POST /api/invoke/%s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                % (command, host, token, len(body))).encode()
        s.sendall(head + body)
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    except OSError as e:
        return time.monotonic() - start, "failed: %s" % e
    finally:
        s.close()
    return time.monotonic() - start, data.split(b"\r\n", 1)[0].decode(errors="replace")

class Attack:
    """Keeps `count` hostile connections open, reconnecting those the node closes."""
    def __init__(self, count, first, drip):
        self.count, self.first, self.drip = count, first, drip
        self.running = True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def connect(self):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setblocking(False)
            if self.first:
                s.send(self.first)
            return s
        except OSError:
            return None

    def run(self):
        conns = [self.connect() for _ in range(self.count)]
        last_drip = time.monotonic()
        while self.running:
            drip = self.drip and time.monotonic() - last_drip >= 1.0
            if drip:
                last_drip = time.monotonic()
            for i, s in enumerate(conns):
                alive = s is not None
                if alive:
                    try:
                        if s.recv(4096) == b"":
                            alive = False
                    except BlockingIOError:
                        pass
                    except OSError:
                        alive = False
                if alive and drip:
                    try:
                        s.send(self.drip)
                    except OSError:
                        alive = False
                if not alive:
                    if s is not None:
                        s.close()
                    conns[i] = self.connect()
            time.sleep(0.05)
        for s in conns:
            if s is not None:
                s.close()

    def stop(self):
        self.running = False
        self.thread.join()

def good_client(until):
    worst, failures, calls = 0.0, 0, 0
    while time.monotonic() < until:
        took, status = call("get_config", b"{}")
        calls += 1
        worst = max(worst, took)
        if not status.startswith("HTTP/1.1 200"):
            failures += 1
            if failures <= 3:
                print("  a good call failed: %s" % status, flush=True)
    return worst, failures, calls

def report(name, worst, failures, calls):
    ok = "ok" if worst < 1.0 and failures == 0 else "MISSED"
    extra = "" if failures == 0 else " (%d of %d calls failed)" % (failures, calls)
    print("get_config worst latency under %s: %.2f s (goal: < 1 s) %s%s" % (name, worst, ok, extra), flush=True)

head = ("POST /api/invoke/get_config HTTP/1.1\r\nHost: %s\r\n" % host).encode()
attacks = [
    ("256 idle connections", 256, b"", b""),
    ("40 slowloris connections", 40, head, b"X-Slow: 1\r\n"),
    ("15 half-request-head connections", 15, head[:24], b""),
]
for name, count, first, drip in attacks:
    attack = Attack(count, first, drip)
    time.sleep(0.5)
    worst, failures, calls = good_client(time.monotonic() + seconds)
    attack.stop()
    report(name, worst, failures, calls)

# (d) A large argument object: one array of empty objects, sent with the token.
body = b'{"list":['
body += b"{}," * ((body_mib * 1024 * 1024 - len(body) - 4) // 3)
body += b"{}]}"
result = {}
def bad_call():
    result["cpu_before"] = cpu_seconds()
    result["took"], result["status"] = call("get_config", body, timeout=120)
    result["cpu_after"] = cpu_seconds()
bad = threading.Thread(target=bad_call)
bad.start()
time.sleep(0.05)
worst, failures, calls = good_client(time.monotonic() + 2.0)
bad.join()
report("a %d MiB argument body of objects" % body_mib, worst, failures, calls)
took = result["took"]
print("%d MiB argument body of objects answered in: %.2f s (goal: < 1 s) %s [%s]"
      % (body_mib, took, "ok" if took < 1.0 else "MISSED", result["status"]), flush=True)
print("node CPU time during that request: %.2f s" % (result["cpu_after"] - result["cpu_before"]), flush=True)
PY
stop_time >/dev/null

# ---- (e) SIGTERM in the first seconds: the router search is still running.
# A default route into a veth pair that nothing listens on: the router
# search has a way out, so it really runs (and waits in vain) during the
# node's first seconds, and nothing leaves the namespace.
ip link add dead0 type veth peer name dead1 && ip link set dead1 up &&
  ip addr add 10.255.0.1/24 dev dead0 && ip link set dead0 up &&
  ip route add default dev dead0 || { echo "cannot add the dead-end route"; exit 1; }
start_node early
wait_for_line "$out" '^Web UI: ' 60 || { echo "kalvreth-node did not start"; cat "$out"; exit 1; }
sleep 0.5
took=$(stop_time)
after=$(sed -n '/App Closing. Firewall Cleaned./,$p' "$out" | tail -n +2 | wc -l)
echo "stop time after SIGTERM in the first seconds: $took s (goal: < 5 s) $(verdict "$took" 5)"
echo "lines after the closing line: $after (goal: 0) $([ "$after" -eq 0 ] && echo ok || echo MISSED)"

# ---- (f) SIGTERM while a 64 GiB mod file is hashed at start-up.
mkdir -p "$work/mods"
truncate -s 64G "$work/mods/huge.scs"
start_node hashing "$work/mods"
sleep 2
if grep -q '^Web UI: ' "$out"; then
  echo "the node finished hashing before the stop; no figure"
else
  took=$(stop_time)
  echo "stop time after SIGTERM while hashing a 64 GiB file: $took s (goal: < 5 s) $(verdict "$took" 5)"
  grep -q 'App Closing. Firewall Cleaned.' "$out" || echo "closing line missing: MISSED"
fi
