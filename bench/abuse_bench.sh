#!/usr/bin/env bash
# Attacks on one node, each inside private network namespaces, with every
# figure printed beside its goal: what a hostile friend, stranger or local
# client makes the node hold, and how a well-behaved friend or client fares
# meanwhile.
#
#   bench/abuse_bench.sh [ATTACK...]     (default: every script in bench/abuse/)
#
# Each attack is a script bench/abuse/<name>.sh that prints lines of the form
#   <figure>: <value> (goal: <goal>) <ok|MISSED>
# Needs the programs of the build folder $KALVRETH_BUILD (default ./build).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export KALVRETH_BUILD=${KALVRETH_BUILD:-$here/../build}
export KALVRETH_SOURCE=${KALVRETH_SOURCE:-$here/..}

attacks=("$@")
if [ ${#attacks[@]} -eq 0 ]; then
  for f in "$here"/abuse/*.sh; do
    [ -e "$f" ] && attacks+=("$(basename "$f" .sh)")
  done
fi
if [ ${#attacks[@]} -eq 0 ]; then
  echo "no attacks in $here/abuse" >&2
  exit 1
fi

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
for a in "${attacks[@]}"; do
  script=$here/abuse/$a.sh
  if [ ! -f "$script" ]; then
    echo "== $a: no such attack ($script)" >&2
    status=1
    continue
  fi
  echo "== $a"
  "$here/../scripts/netns-run.sh" bash "$script" || status=1
done
exit $status
