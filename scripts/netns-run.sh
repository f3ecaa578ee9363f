#!/usr/bin/env bash
# Runs a command inside a network namespace of its own with only the loopback
# interface up, so nothing it does can reach another machine. Every call gets
# a fresh namespace, also when called from inside another one: a test script
# that adds links (bridges, veth pairs) adds them where no other test sees
# them. The command finds KALVRETH_NETNS=1 in its environment.
set -euo pipefail
exec unshare --net -- bash -c 'ip link set lo up && KALVRETH_NETNS=1 exec "$@"' netns-run "$@"
