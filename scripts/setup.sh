#!/usr/bin/env bash
# Installs what building, running and testing Kalvreth needs on Debian 12.
# Idempotent: packages already present are not touched, and apt is only
# called when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev nlohmann-json3-dev libcpp-httplib-dev
  librust-blake3-dev b3sum
  libgtest-dev libgmock-dev libbenchmark-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # UPnP IGD client; the router daemon for its tests is the bare nftables
  # variant, whose package has no service that could start on the real network.
  libminiupnpc-dev miniupnpd-nftables nftables
  # The Windows build check (scripts/windows-build-check.sh).
  g++-mingw-w64-x86-64-posix
  # The desktop window, and its smoke test under a virtual display.
  libwebkit2gtk-4.1-dev xvfb xdotool x11-utils imagemagick python3-xlib dbus-daemon
  # The browser tests (playwright-core from npm drives Debian's Chromium).
  chromium chromium-driver
  # An independent QUIC implementation for the transport's interoperability
  # test. The server package ships a web service; it is masked before the
  # install so that it never starts outside a test's network namespace.
  ngtcp2-server ngtcp2-client
  iproute2 iputils-ping ethtool util-linux procps curl time
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
