// The peer-to-peer endpoint: a QUIC endpoint on one UDP socket, addressed by
// the node's Ed25519 public key. It dials node ids (finding their addresses in
// its address book, fed by discovery services), accepts authenticated
// connections for the protocols it was told about, and counts its traffic.
// Public header of src/net; every member is safe to call from any thread.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "net/address_book.hpp"
#include "net/connection.hpp"
#include "net/discovery.hpp"
#include "net/identity.hpp"
#include "net/local_discovery.hpp"
#include "runtime/sync.hpp"

namespace kalvreth::net {

namespace detail {
class EndpointCore;
}

// A relay server: its node id (its certificate's key) and where it listens.
struct RelayAddress {
  NodeId id;
  asio::ip::udp::endpoint address;
  bool operator==(const RelayAddress&) const = default;
};
// "<64 hex digits>@a.b.c.d:port"; the error names what is wrong.
Result<RelayAddress> parse_relay_address(std::string_view text);
std::string to_string(const RelayAddress& relay);

// What this endpoint knows of how others can reach it, for the records that
// discovery publishes.
struct Reachability {
  // Where the relays it is registered at see it (its router's public side).
  std::vector<asio::ip::udp::endpoint> observed;
  // The relays it is registered at (at most 3).
  std::vector<RelayAddress> relays;
  bool operator==(const Reachability&) const = default;
};

struct EndpointOptions {
  explicit EndpointOptions(SecretKey key) : secret_key(std::move(key)) {}

  SecretKey secret_key;
  // nullopt: all IPv4 interfaces, on a port the system chooses.
  std::optional<asio::ip::udp::endpoint> bind_address;
  // Announcing this node and finding others on the local network; nullopt:
  // none (the address book is fed otherwise).
  std::optional<LocalDiscoveryOptions> local_discovery = LocalDiscoveryOptions{};

  // Relay servers, in order of preference: the endpoint stays registered at
  // the first one that answers and dials through relays when no direct
  // path answers. Empty: none.
  std::vector<RelayAddress> relays;
  // Whether a caller whose call a relay passed to us may learn our router's
  // hole: only then are punch datagrams sent towards its addresses. Unset:
  // nobody.
  std::function<bool(const NodeId&)> accept_call;
  // Where the endpoint tells of relay registrations and losses (one line
  // each); unset: nowhere.
  std::function<void(const std::string&)> log;

  // A connect gives up after this long when no known address answers.
  std::chrono::milliseconds connect_timeout{5'000};
  // A connection without any packet from the peer for this long is over;
  // while it has open streams it sends keep-alives every keep_alive, so an
  // idle connection closes by itself and a vanished peer is noticed in
  // seconds.
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds keep_alive{2'500};
  // Half-open connections from unknown peers are dropped after this long.
  std::chrono::milliseconds handshake_timeout{10'000};
  // New incoming handshakes taken per second from one source address (up to
  // this many at once); Initials over it are dropped, as if lost. nullopt:
  // only the endpoint's fixed bounds on handshakes in progress apply. An
  // endpoint that anyone may dial (a relay) sets it.
  std::optional<double> handshakes_per_address_per_second;

  // What streams may hold in their send buffers until the peer acknowledges
  // it: per connection, and for the whole endpoint. A writer waits while
  // either is full (a peer that reads nothing fills only its own share);
  // when the endpoint's is, the streams of connections whose peer has taken
  // nothing for a second are reset to make room.
  std::size_t connection_send_budget = std::size_t{8} << 20;
  std::size_t send_budget = std::size_t{32} << 20;
  // A stream whose peer takes none of what waits for it for this long (its
  // flow control gives no room, or nothing of the connection's data is
  // acknowledged) is reset, and its bytes go.
  std::chrono::milliseconds send_stall_limit{10'000};

  // Faults to show that peers refuse them (tests only).
  struct Faults {
    std::optional<NodeId> certificate_key;  // claim this key without holding it
    bool no_certificate = false;
  } faults;
};

struct NetworkStats {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // Bytes in the streams' send buffers, waiting for the peers'
  // acknowledgement: now, and the most at any moment since the bind.
  std::uint64_t send_buffered = 0;
  std::uint64_t send_buffered_peak = 0;
  // Streams reset because their peer took nothing of what waited for it.
  std::uint64_t streams_given_up = 0;
  // Incoming handshakes in progress now, and the most at any moment; Retry
  // packets sent to make clients prove their address.
  std::uint64_t handshakes = 0;
  std::uint64_t handshakes_peak = 0;
  std::uint64_t retries_sent = 0;
  // Calls that relays passed to us, and the punch datagrams sent for them.
  std::uint64_t relay_calls = 0;
  std::uint64_t punches_sent = 0;
};

class Endpoint {
 public:
  // Opens and binds the UDP socket and starts the endpoint's I/O thread. The
  // error is the system's text (a busy port, an address that is not ours).
  static Result<std::shared_ptr<Endpoint>> bind(EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const NodeId& node_id() const;
  // The bound address; the port is the real one when the system chose it.
  asio::ip::udp::endpoint local_address() const;

  // The protocols that incoming handshakes may name; any other fails the
  // handshake. Nothing is accepted before this is called.
  void set_protocols(std::vector<std::string> alpns);

  // Connects to the node with this id for the protocol `alpn`: every known
  // address is tried at once, discovery is asked for more, and the first
  // handshake that proves the id wins. Gives up after connect_timeout.
  runtime::Task<Result<Connection>> connect(const NodeId& id, std::string alpn);
  // The next incoming connection, authenticated, for one of the protocols.
  runtime::Task<Result<Connection>> accept();

  AddressBook& address_book();
  void add_discovery(std::shared_ptr<Discovery> service);

  // Relays at which the node `id` is registered (from its published
  // record); a connect to it also tries them. Replaces what was known.
  void set_peer_relays(const NodeId& id, std::vector<RelayAddress> relays);
  // This endpoint serves the relay protocol itself, reachable from outside
  // at `address` (its router's mapped port, or a public address): its
  // reachability then names it as a relay first. nullopt: it does not.
  void offer_relay_at(std::optional<asio::ip::udp::endpoint> address);
  // This endpoint's reachability now, and a call (from any thread, without
  // locks held) whenever it changes.
  Reachability reachability() const;
  std::uint64_t subscribe_reachability(std::function<void()> listener);
  void unsubscribe_reachability(std::uint64_t token);

  // Bytes of UDP payload through the endpoint's socket since it was bound.
  NetworkStats stats() const;

  // Closes every connection and stops; waiting operations fail. Also done
  // by the destructor.
  void close();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace kalvreth::net
