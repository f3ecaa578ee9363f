// Discovery on the local network: each node announces its id, port and
// addresses on a multicast group, signed with its key, repeats that now and
// then and whenever someone asks for its id. Receivers check the signature
// before they put the addresses into the address book. Several instances on
// one computer share the group's port, so they find each other as well.
// Public header of src/net.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "net/address_book.hpp"
#include "net/discovery.hpp"
#include "net/identity.hpp"

namespace kalvreth::net {

struct LocalDiscoveryOptions {
  // Organisation-local scope: routers do not carry it off the site, and the
  // time-to-live of 1 keeps it on the local link anyway.
  asio::ip::address_v4 group = asio::ip::make_address_v4("239.255.83.64");
  std::uint16_t port = 58365;
  // How often the node repeats its announcement unasked.
  std::chrono::seconds announce_interval{60};
};

// The datagrams, public for tests.
struct Announcement {
  NodeId id;
  std::uint16_t port = 0;
  std::vector<asio::ip::address_v4> addresses;
  std::uint64_t unix_ms = 0;
};
std::vector<std::uint8_t> encode_announcement(const SecretKey& key, std::uint16_t port,
                                              const std::vector<asio::ip::address_v4>& addresses,
                                              std::uint64_t unix_ms);
// Checks the layout and the signature; nullopt for anything else.
std::optional<Announcement> decode_announcement(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode_query(const NodeId& wanted);
std::optional<NodeId> decode_query(std::span<const std::uint8_t> datagram);

class LocalDiscovery final : public Discovery, public std::enable_shared_from_this<LocalDiscovery> {
 public:
  // An announcement whose time differs from ours by more than this is
  // ignored (old ones replayed; clocks on a home network may be off by hours).
  static constexpr std::chrono::hours kMaxClockSkew{24};

  // Opens the shared multicast socket on `executor`'s context.
  static Result<std::shared_ptr<LocalDiscovery>> start(asio::any_io_executor executor, const SecretKey& key,
                                                       std::shared_ptr<AddressBook> book,
                                                       LocalDiscoveryOptions options);

  void publish(std::uint16_t port, const std::vector<asio::ip::address>& addresses) override;
  void resolve(const NodeId& id) override;
  void close() override;

 private:
  LocalDiscovery(asio::any_io_executor executor, const SecretKey& key, std::shared_ptr<AddressBook> book,
                 LocalDiscoveryOptions options);
  void receive();
  void handle(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);
  void announce();
  void schedule_announcements();
  void join_interfaces();
  void send_to_group(const std::vector<std::uint8_t>& datagram);

  asio::any_io_executor executor_;
  SecretKey key_;
  std::shared_ptr<AddressBook> book_;
  LocalDiscoveryOptions options_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  std::array<std::uint8_t, 1500> buffer_{};
  asio::ip::udp::endpoint from_;
  std::set<asio::ip::address_v4> joined_;
  std::optional<std::uint16_t> port_;
  std::vector<asio::ip::address_v4> published_;
  std::chrono::steady_clock::time_point last_answer_{};
  std::map<NodeId, std::chrono::steady_clock::time_point> last_query_;
  bool closed_ = false;
};

}  // namespace kalvreth::net
