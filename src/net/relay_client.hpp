// Internal to src/net: the endpoint's side of relays. It stays registered at
// the first configured relay that answers (reconnecting with a back-off),
// registers at a peer's relay on demand, and gives every (relay, peer) pair a
// virtual address of its own: QUIC packets the endpoint sends to that address
// travel framed inside the relay connection's DATAGRAM frames, and packets
// that arrive there reach the endpoint as if they came from it. Calls passed
// by a relay make this endpoint punch holes towards the caller. I/O thread
// only.
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "net/connection.hpp"
#include "net/endpoint.hpp"
#include "net/identity.hpp"
#include "net/relay_protocol.hpp"
#include "net/stream.hpp"

namespace kalvreth::net::detail {

class EndpointCore;

// Virtual addresses are IPv4 addresses of the reserved 240.0.0.0/4 block,
// which no host sends from.
bool is_virtual_address(const asio::ip::udp::endpoint& address);

// Datagrams that open a hole in our router towards a caller: never taken
// for QUIC (no fixed bit). They carry the sender's node id, so that a caller
// whose dial is under way learns the address its peer's router really uses
// towards it (a symmetric router's port differs from the one a relay saw).
inline constexpr std::string_view kPunchMagic{"\0kalvreth-punch", 15};
inline constexpr std::size_t kPunchSize = kPunchMagic.size() + 32;
inline constexpr int kPunchCount = 5;
inline constexpr std::chrono::milliseconds kPunchSpacing{250};
// The sender's id when the datagram is a punch.
std::optional<NodeId> punch_sender(std::span<const std::uint8_t> datagram);

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  using Reached = std::function<void(Result<asio::ip::udp::endpoint>)>;
  // The relay answered our call: the peer is not there (the reason).
  using CallRefused = std::function<void(const std::string& reason)>;

  explicit RelayClient(EndpointCore& ep);

  // Starts the session with the configured relays (none: nothing happens).
  void start();
  // Ends every session; waiting callers are told the endpoint closed.
  void close();

  // Makes sure this endpoint is registered at `relay`, passes our candidate
  // addresses to `peer` there, and tells `done` the virtual address through
  // which `peer` is reached (or why not: "relay unreachable: ...").
  void reach(const RelayAddress& relay, const NodeId& peer, Reached done, CallRefused refused = {});
  // A friend that relays for its friends: tried, after the configured
  // relays, when none of them answers (at most a few are kept).
  void add_fallback(const RelayAddress& relay);
  // The relay we stay registered at, once it answered.
  std::optional<RelayAddress> primary() const;

  // Sends QUIC packets (of `segment` bytes, the last may be shorter) to a
  // virtual address; unknown or unregistered paths drop them.
  void send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size, std::size_t segment);
  // Whether this virtual address is a path through `relay`.
  bool leads_through(const asio::ip::udp::endpoint& to, const NodeId& relay) const;

  // Why the last attempt at the primary relay failed (empty: none failed).
  const std::string& last_failure() const { return last_failure_; }

  // Counters, for any thread.
  std::atomic<std::uint64_t> punches_sent{0};
  std::atomic<std::uint64_t> calls_received{0};

 private:
  struct Session {
    RelayAddress relay;
    bool primary = false;
    bool registered = false;
    bool ended = false;
    Connection conn;
    Stream control;
    asio::ip::udp::endpoint observed;
    std::vector<std::function<void(const std::string& error)>> on_registered;
    std::chrono::steady_clock::time_point last_used;
    std::shared_ptr<asio::steady_timer> register_timer;
  };
  struct Path {
    NodeId relay;
    NodeId peer;
  };

  void start_primary();
  void schedule_primary_retry();
  void open_session(const std::shared_ptr<Session>& session);
  void session_ended(const std::shared_ptr<Session>& session, const std::string& reason);
  void on_message(const std::shared_ptr<Session>& session, relay::Message message);
  void on_relayed(const std::shared_ptr<Session>& session, std::span<const std::uint8_t> datagram);
  void on_call(const relay::Incoming& call);
  void punch(std::vector<asio::ip::udp::endpoint> targets, int round);
  void publish_reachability();
  void expire_idle_sessions();
  std::vector<asio::ip::udp::endpoint> our_candidates() const;
  std::optional<asio::ip::udp::endpoint> virtual_for(const NodeId& relay, const NodeId& peer);
  void write(const std::shared_ptr<Session>& session, std::string bytes);

  EndpointCore& ep_;
  bool closed_ = false;
  std::map<NodeId, std::shared_ptr<Session>> sessions_;  // by relay id
  std::shared_ptr<Session> primary_;
  std::vector<RelayAddress> candidates() const;  // configured, then fallbacks
  std::vector<RelayAddress> fallbacks_;
  std::size_t next_primary_ = 0;  // the candidate to try next
  bool retry_pending_ = false;
  std::chrono::seconds backoff_{1};
  asio::steady_timer retry_timer_;
  asio::steady_timer idle_timer_;
  std::map<asio::ip::udp::endpoint, Path> paths_;
  std::map<std::pair<NodeId, NodeId>, asio::ip::udp::endpoint> by_pair_;
  std::uint32_t next_virtual_ = 1;
  std::vector<std::shared_ptr<asio::steady_timer>> punch_timers_;
  std::string last_failure_;
  // Dials waiting to hear that their call found nobody, by (relay, peer).
  std::map<std::pair<NodeId, NodeId>, std::vector<CallRefused>> refusal_waiters_;
};

}  // namespace kalvreth::net::detail
