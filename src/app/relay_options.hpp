// The relay program's command line and its allow file: what kalvreth-relay
// is told to do, read into values (errors name the argument or the line).
#pragma once

#include <asio/ip/udp.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "net/identity.hpp"

namespace kalvreth::lib {

inline constexpr std::string_view RELAY_KEY_FILE = "kalvreth-relay.key";

struct RelayProgramOptions {
  asio::ip::udp::endpoint listen;
  std::filesystem::path key_file{std::string(RELAY_KEY_FILE)};
  std::optional<std::filesystem::path> allow_file;
  std::uint64_t rate_kib_per_second = 1024;
  std::size_t max_clients = 1024;
  std::size_t calls_per_minute = 60;
  double handshakes_per_second = 20;
  // --dht: the UDP address of a DHT-only node run beside the relay.
  std::optional<asio::ip::udp::endpoint> dht;
  // --dht-peer: other DHT nodes it pings at the start.
  std::vector<asio::ip::udp::endpoint> dht_peers;
  // --dht-open-routing: libtorrent's one node per IP and per /24 rule off
  // (loopback labs only).
  bool dht_open_routing = false;
};

// The arguments after the program name; --listen is required. --dht-peer and
// --dht-open-routing need --dht; without `dht_built_in` (a build without the
// DHT) all three are refused.
Result<RelayProgramOptions> parse_relay_arguments(const std::vector<std::string>& args, bool dht_built_in);

// "a.b.c.d:port" with a port from 1 to 65535 (0: any free port).
Result<asio::ip::udp::endpoint> parse_ipv4_address(std::string_view text);

// One node id a line; '#' starts a comment, blank lines are ignored. The
// error names the first bad line.
Result<std::set<net::NodeId>> parse_allow_list(std::string_view text);
Result<std::set<net::NodeId>> read_allow_list(const std::filesystem::path& path);

}  // namespace kalvreth::lib
