#!/usr/bin/env bash
# Installs what building, running and testing Kalvreth needs on Debian 12:
# the Debian packages, Node.js and npm (Debian's own 18.x unless a Node.js 18
# or newer is on the PATH already), and the npm packages of the interface page
# (ui/) and of the browser tests (tests/e2e/). Idempotent: packages already
# present are not touched, and apt and npm are only called when something is
# missing. Every apt call waits up to ten minutes for another apt (say an
# unattended upgrade) to let go of its lock.
set -euo pipefail
cd "$(dirname "$0")/.."

# The oldest Node.js major that the page's build and test tools run on.
min_node_major=18

packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev nlohmann-json3-dev libcpp-httplib-dev
  librust-blake3-dev b3sum
  libgtest-dev libgmock-dev libbenchmark-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # Address lookup on the BitTorrent mainline DHT (BEP 44 records).
  libtorrent-rasterbar-dev
  # UPnP IGD client; the router daemon for its tests is the bare nftables
  # variant, whose package has no service that could start on the real network.
  libminiupnpc-dev miniupnpd-nftables nftables
  # The NAT lab (tests/integration/nat_lab.sh): its raw UDP probe, a UPnP
  # client to ask its routers for mappings, and the VDE hub and wire filter
  # that delay its links in the reachability benchmark (this kernel may
  # lack netem).
  python3 miniupnpc vde-switch vde-wirefilter
  # The Windows programs: the cross compiler, what rebuilds the build files of
  # the libraries' source packages (scripts/windows-deps.sh), Boost's headers
  # for their libtorrent, Wine for their tests (64-bit only) and NSIS for the
  # installer.
  g++-mingw-w64-x86-64-posix dpkg-dev autoconf automake libtool autopoint gettext gperf bison m4 make
  googletest libboost1.74-dev wine wine64 nsis
  # The desktop window, and its smoke test under a virtual display.
  libwebkit2gtk-4.1-dev xvfb xdotool x11-utils imagemagick python3-xlib dbus-daemon
  # The browser tests (playwright-core from npm drives Debian's Chromium).
  chromium chromium-driver
  # An independent QUIC implementation for the transport's interoperability
  # test. The server package ships a web service; it is masked before the
  # install so that it never starts outside a test's network namespace.
  ngtcp2-server ngtcp2-client
  iproute2 iputils-ping ethtool util-linux procps curl time
  # The compiler cache that scripts/build.sh uses when it is there.
  ccache
)

apt_options=(-o DPkg::Lock::Timeout=600)

# apt-get update takes the package lists' lock, for which the option above
# does not wait: try again while another apt holds it, as long as that.
apt_update() {
  local attempt output
  for attempt in $(seq 1 120); do
    if output=$(apt-get "${apt_options[@]}" update -qq 2>&1); then
      [ -z "$output" ] || printf '%s\n' "$output"
      return 0
    fi
    if ! grep -q "Could not get lock" <<<"$output" || [ "$attempt" -eq 120 ]; then
      printf '%s\n' "$output" >&2
      return 1
    fi
    [ "$attempt" -gt 1 ] || echo "setup: waiting for another apt to finish"
    sleep 5
  done
}

node_major() {
  local version
  version=$(node --version 2>/dev/null) || return 1
  version=${version#v}
  version=${version%%.*}
  [[ $version =~ ^[0-9]+$ ]] && echo "$version"
}

node_is_usable() {
  local major
  major=$(node_major) && [ "$major" -ge "$min_node_major" ] && npm --version >/dev/null 2>&1
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm from Debian, unless a usable pair is on the PATH (say one
# from NodeSource, whose nodejs package conflicts with Debian's npm).
node_from_apt=false
if ! node_is_usable; then
  missing+=(nodejs npm)
  node_from_apt=true
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}; run this script as root (or install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # No package may start a service during the install (the ngtcp2 example
  # server would listen on the real network): mask it, and refuse every
  # service start through policy-rc.d while apt runs.
  mkdir -p /etc/systemd/system
  [ -e /etc/systemd/system/ngtcp2d.service ] || ln -s /dev/null /etc/systemd/system/ngtcp2d.service
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=true
  fi
  trap '[ "$own_policy" = true ] && rm -f "$policy"' EXIT
  apt_update
  if ! apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}"; then
    if [ "$node_from_apt" = true ]; then
      echo "setup: if apt refused Debian's nodejs or npm because another nodejs package is installed," \
        "put that package's node and npm (Node.js $min_node_major or newer) on the PATH and run this again" >&2
    fi
    exit 1
  fi
fi

if ! node_is_usable; then
  echo "setup: found no Node.js $min_node_major or newer with npm on the PATH (node: $(command -v node || echo none)," \
    "$(node --version 2>/dev/null || echo 'no version'); npm: $(command -v npm || echo none))" >&2
  exit 1
fi

# The npm packages of the page and of the browser tests (as their lock files
# pin them; nothing happens while the installs are complete).
scripts/setup-ui.sh
tests/e2e/setup.sh
