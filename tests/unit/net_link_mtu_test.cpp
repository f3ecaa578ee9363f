// Which peers get link-sized datagrams: only a peer on one of our links (or
// this computer itself), with the size that link's MTU allows.
#include <gtest/gtest.h>

#include <optional>

#include "net/link_mtu.hpp"

namespace kalvreth::net {
namespace {

LinkInfo link(const char* address, const char* netmask, std::size_t mtu, bool loopback = false) {
  return LinkInfo{asio::ip::make_address(address), asio::ip::make_address(netmask), mtu, loopback};
}

TEST(LinkMtu, PeersOnOurLinksGetTheirLinksDatagramSize) {
  const std::vector<LinkInfo> links = {
      link("127.0.0.1", "255.0.0.0", 65536, true),
      link("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65536, true),
      link("192.168.1.20", "255.255.255.0", 1500),
      link("10.77.0.11", "255.255.255.0", 9000),
      link("fd00:1::5", "ffff:ffff:ffff:ffff::", 1500),
      link("172.16.0.2", "0.0.0.0", 1500),  // a point-to-point link claims nobody
  };
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"127.0.0.1", 65507},           // IPv4 packets stop at 65,535 bytes
      {"127.9.9.9", 65507},           // the whole loopback range
      {"::1", 65488},                 // 65,536 less 40 + 8
      {"::ffff:127.0.0.1", 65507},    // mapped IPv4 travels as IPv4
      {"192.168.1.20", 65507},        // our own address goes over the loopback link
      {"192.168.1.7", 1472},          // a neighbour on the Ethernet link
      {"::ffff:192.168.1.7", 1472},
      {"192.168.2.7", std::nullopt},  // behind a router
      {"10.77.0.12", 8972},           // a jumbo-frame link
      {"fd00:1::9", 1452},
      {"fd00:2::9", std::nullopt},
      {"172.16.0.1", std::nullopt},
      {"8.8.8.8", std::nullopt},
  };
  for (const auto& [peer, want] : cases) {
    EXPECT_EQ(on_link_udp_payload(asio::ip::make_address(peer), links), want) << peer;
  }
}

TEST(LinkMtu, NoLinksOrLinksTooSmallForHeadersGiveNothing) {
  EXPECT_EQ(on_link_udp_payload(asio::ip::make_address("127.0.0.1"), {}), std::nullopt);
  const std::vector<LinkInfo> tiny = {link("10.0.0.1", "255.0.0.0", 28)};
  EXPECT_EQ(on_link_udp_payload(asio::ip::make_address("10.0.0.2"), tiny), std::nullopt);
}

// Tests run in a network namespace of their own, whose loopback link is up
// with the kernel's MTU of 65,536 and which has no other link.
TEST(LinkMtu, TheSystemsLoopbackLink) {
  EXPECT_EQ(on_link_udp_payload(asio::ip::make_address("127.0.0.1")), 65507u);
  EXPECT_EQ(on_link_udp_payload(asio::ip::make_address("10.1.2.3")), std::nullopt);
}

}  // namespace
}  // namespace kalvreth::net
