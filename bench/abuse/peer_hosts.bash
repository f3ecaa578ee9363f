# Shared by the abuse scripts that put a kalvreth-node and bench/abuse_peer
# on hosts of one bridged link (sourced, not run; the driver runs *.sh only).
#
#   abuse_hosts_setup NAME TOOL...
# sets build, node_bin, peer_bin and work (a temporary folder), sources
# tests/integration/netns_hosts.sh, checks the tools and both programs, and
# cleans up on exit (calling abuse_extra_cleanup first when the script
# defines it).

abuse_hosts_setup() {
  local name=$1 tool bin
  shift
  build=$(cd "${KALVRETH_BUILD:-build}" && pwd)
  local source_dir=${KALVRETH_SOURCE:-$(dirname "${BASH_SOURCE[0]}")/../..}
  node_bin=$build/kalvreth-node
  peer_bin=$build/bench/abuse_peer
  work=$(mktemp -d)
  source "$source_dir/tests/integration/netns_hosts.sh"
  trap abuse_hosts_cleanup EXIT
  for tool in ip curl "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: missing $tool" >&2; exit 1; }
  done
  for bin in "$node_bin" "$peer_bin"; do
    [ -x "$bin" ] || { echo "$name: missing $bin (build kalvreth-node and abuse_peer)" >&2; exit 1; }
  done
  hosts_network_up || { echo "$name: cannot create the bridge" >&2; exit 1; }
}

abuse_hosts_cleanup() {
  declare -F abuse_extra_cleanup >/dev/null && abuse_extra_cleanup
  hosts_cleanup
  rm -rf "$work"
}
