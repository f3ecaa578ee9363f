// The datagram size a peer on one of this computer's own links can take
// whole: the link's MTU, which every host on a link shares.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <optional>
#include <vector>

namespace kalvreth::net {

// The largest UDP payload that one datagram to `peer` carries without being
// split: the MTU of the up interface whose subnet holds the peer (the
// loopback interface for this computer's own addresses), less the IP and UDP
// headers, at most 65,527 bytes. nullopt for a peer that is reached through
// a router, whose path may be narrower than any link of ours.
std::optional<std::size_t> on_link_udp_payload(const asio::ip::address& peer);

// The same decision over given interfaces, without asking the system.
struct LinkInfo {
  asio::ip::address address;
  asio::ip::address netmask;
  std::size_t mtu = 0;
  bool loopback = false;
};
std::optional<std::size_t> on_link_udp_payload(const asio::ip::address& peer, const std::vector<LinkInfo>& links);

}  // namespace kalvreth::net
