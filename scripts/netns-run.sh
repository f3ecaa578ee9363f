#!/usr/bin/env bash
# Runs a command inside a network namespace of its own with only the loopback
# interface up, so nothing it does can reach another machine. Nested calls run
# the command directly in the namespace they are already in.
set -euo pipefail
if [ "${KALVRETH_NETNS:-}" = "1" ]; then
  exec "$@"
fi
exec unshare --net -- bash -c 'ip link set lo up && KALVRETH_NETNS=1 exec "$@"' netns-run "$@"
