// Link MTUs from the system's interface list: see link_mtu.hpp.
#include "net/link_mtu.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "net/interfaces.hpp"

namespace kalvreth::net {

namespace {

constexpr std::size_t kMaxUdpPayload = 65527;
constexpr std::size_t kIpv4Headers = 20 + 8;
constexpr std::size_t kMaxIpv4Packet = 65535;
constexpr std::size_t kIpv6Headers = 40 + 8;
constexpr std::chrono::seconds kLinksMaxAge{2};

template <class Bytes>
bool same_subnet(const Bytes& a, const Bytes& b, const Bytes& mask) {
  bool any_bit = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
    any_bit = any_bit || mask[i] != 0;
  }
  return any_bit;  // an all-zero mask would claim the whole internet
}

bool holds(const LinkInfo& link, const asio::ip::address& peer) {
  if (link.address.is_v4() != peer.is_v4() || link.netmask.is_v4() != peer.is_v4()) return false;
  if (peer.is_v4()) {
    return same_subnet(link.address.to_v4().to_bytes(), peer.to_v4().to_bytes(), link.netmask.to_v4().to_bytes());
  }
  return same_subnet(link.address.to_v6().to_bytes(), peer.to_v6().to_bytes(), link.netmask.to_v6().to_bytes());
}

std::vector<LinkInfo> system_links() {
  std::vector<LinkInfo> links;
  for (auto& entry : up_interface_addresses()) {
    if (entry.mtu == 0) continue;
    links.push_back(LinkInfo{entry.address, entry.netmask, entry.mtu, entry.loopback});
  }
  return links;
}

}  // namespace

std::optional<std::size_t> on_link_udp_payload(const asio::ip::address& address, const std::vector<LinkInfo>& links) {
  // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses; they
  // travel as IPv4.
  const asio::ip::address peer =
      address.is_v6() && address.to_v6().is_v4_mapped()
          ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()))
          : address;
  const std::size_t headers = peer.is_v4() ? kIpv4Headers : kIpv6Headers;
  // Our own addresses and the loopback range are reached over the loopback
  // interface, whatever link the address belongs to.
  const bool own = peer.is_loopback() ||
                   std::any_of(links.begin(), links.end(), [&](const LinkInfo& l) { return l.address == peer; });
  for (const auto& link : links) {
    const bool carries =
        own ? link.loopback && link.address.is_v4() == peer.is_v4() : !link.loopback && holds(link, peer);
    if (!carries) continue;
    // An IPv4 packet holds at most 65,535 bytes, headers included, even on
    // a loopback link whose MTU is 65,536.
    const std::size_t packet = peer.is_v4() ? std::min(link.mtu, kMaxIpv4Packet) : link.mtu;
    if (packet <= headers) return std::nullopt;
    return std::min(packet - headers, kMaxUdpPayload);
  }
  return std::nullopt;
}

std::optional<std::size_t> on_link_udp_payload(const asio::ip::address& peer) {
  // Asked for every connection, also for every handshake a stranger starts:
  // the interface list is read at most once per interval.
  static std::mutex mutex;
  static std::vector<LinkInfo> links;
  static std::chrono::steady_clock::time_point read_at;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (links.empty() || now - read_at >= kLinksMaxAge) {
    links = system_links();
    read_at = now;
  }
  return on_link_udp_payload(peer, links);
}

}  // namespace kalvreth::net
