// Internal to src/net: the relay's table of registered clients, and what it
// does with their traffic: forwarding framed packets within each sender's
// rate, passing calls, noticing idle clients. Knows nothing of QUIC: each
// client is a RelayLink, so that the rules can be tested without sockets.
// Thread-safe: registration comes from the clients' tasks, forwarding from
// the endpoint's I/O thread.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "net/identity.hpp"
#include "net/relay_protocol.hpp"
#include "net/relay_server.hpp"
#include "net/token_bucket.hpp"

namespace kalvreth::net::detail {

// What the table needs of a registered client's connection. None of these
// may wait: they are called on the endpoint's I/O thread too.
class RelayLink {
 public:
  virtual ~RelayLink() = default;
  // One QUIC datagram to the client; false when it was dropped.
  virtual bool send_datagram(std::span<const std::uint8_t> datagram) = 0;
  // Queues an encoded control message for the client's control stream; false
  // when its bounded queue is full.
  virtual bool post(std::string message) = 0;
  // Ends the client's session (it was replaced by a newer registration).
  virtual void close(const std::string& reason) = 0;
};

class RelayTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RelayTable(const RelayServerOptions& options);

  // Registers `id`: a ticket that names this registration, or nullopt when
  // the table is full. An older registration of the same id is replaced
  // (its link closed, what it used of its allowances carried over); it does
  // not count against the limit.
  std::optional<std::uint64_t> add(const NodeId& id, const asio::ip::udp::endpoint& observed,
                                   std::shared_ptr<RelayLink> link, Clock::time_point now);
  // The registration ended; nothing happens when a newer one replaced it.
  void remove(const NodeId& id, std::uint64_t ticket);

  // A datagram from registration (`from`, `ticket`): [destination | packet]
  // goes to the destination as [from | packet], or is dropped and counted.
  void forward(const NodeId& from, std::uint64_t ticket, std::span<const std::uint8_t> datagram, Clock::time_point now);
  // A call from registration (`from`, `ticket`): Incoming to the target, or
  // CallFailed back to the caller.
  void call(const NodeId& from, std::uint64_t ticket, const relay::Call& call, Clock::time_point now);
  // Control traffic from the client (a repeated Register is its keep-alive)
  // keeps it registered as datagrams do.
  void touch(const NodeId& from, std::uint64_t ticket, Clock::time_point now);
  // Whether the registration is still in use: `idle` (counted as an idle
  // drop) once it has been quiet for the idle time, `gone` once it was
  // removed or replaced.
  enum class Liveness { active, idle, gone };
  Liveness liveness(const NodeId& id, std::uint64_t ticket, Clock::time_point now);

  // Counters that the sessions keep.
  void count_refused(std::string_view reason);
  void count_unregistered_closed();

  RelayStats stats() const;

 private:
  struct Client {
    Client(std::uint64_t ticket, asio::ip::udp::endpoint observed, std::shared_ptr<RelayLink> link, double rate,
           double burst, double calls_per_minute, Clock::time_point now)
        : ticket(ticket),
          observed(observed),
          link(std::move(link)),
          bytes(rate, burst, now),
          calls(calls_per_minute / 60.0, calls_per_minute, now),
          notices(kNoticesPerSecond, kNoticeBurst, now),
          last_activity(now) {}
    std::uint64_t ticket;
    asio::ip::udp::endpoint observed;
    std::shared_ptr<RelayLink> link;
    TokenBucket bytes;
    TokenBucket calls;
    TokenBucket notices;
    Clock::time_point last_activity;
  };
  // Answers to datagrams for unknown ids: enough to tell a client its peer
  // left, too few to turn the relay into an amplifier of a sender's flood.
  static constexpr double kNoticesPerSecond = 1;
  static constexpr double kNoticeBurst = 3;

  // The current client of (id, ticket), or nullptr; mu_ held.
  Client* current(const NodeId& id, std::uint64_t ticket);

  const double rate_;
  const double burst_;
  const double calls_per_minute_;
  const std::size_t max_clients_;
  const Clock::duration idle_timeout_;

  mutable std::mutex mu_;
  std::unordered_map<NodeId, Client> clients_;
  std::uint64_t next_ticket_ = 0;
  RelayStats stats_;
};

}  // namespace kalvreth::net::detail
