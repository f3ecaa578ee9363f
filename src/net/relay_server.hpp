// The relay server: registers clients by their proven node id, passes calls
// (candidate addresses) between them and forwards their packets in QUIC
// datagrams, within per-client bounds on rate, calls and idleness. Public
// header of src/net; every member is safe to call from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "net/endpoint.hpp"
#include "net/identity.hpp"
#include "net/router.hpp"

namespace kalvreth::net {

namespace detail {
class RelayTable;
}

struct RelayServerOptions {
  // Bytes a second each client may have forwarded; what is over it is
  // dropped. `burst_bytes` is what it may send at once after a pause (0: an
  // eighth of a second's worth, at least a few full datagrams).
  std::uint64_t rate_bytes_per_second = std::uint64_t{1} << 20;
  std::uint64_t burst_bytes = 0;
  // Clients registered at once; later ones are refused as "full".
  std::size_t max_clients = 1024;
  // Calls a client may place per minute (any further ones fail as "rate
  // limited"); they may come all at once.
  std::size_t calls_per_minute = 60;
  // A client that sends neither datagrams nor control messages for this long
  // is dropped.
  std::chrono::milliseconds idle_timeout{60'000};
  // A connection must register within this long, or it is closed; at most
  // `max_unregistered` connections wait to register at once (the oldest of
  // them is closed to make room for another), so that connections which
  // never register hold little and cannot keep others out.
  std::chrono::milliseconds register_timeout{10'000};
  std::size_t max_unregistered = 256;
  // Who may register; nullptr: everyone.
  std::function<bool(const NodeId&)> allow;
};

struct RelayStats {
  std::uint64_t registered = 0;  // clients registered now
  std::uint64_t registrations = 0;
  std::uint64_t replaced = 0;  // registrations that displaced an older one of the same id
  std::uint64_t refused_not_allowed = 0;
  std::uint64_t refused_full = 0;
  std::uint64_t unregistered_closed = 0;  // connections that did not register (in time, or at all)
  std::uint64_t idle_dropped = 0;

  std::uint64_t forwarded = 0;
  std::uint64_t forwarded_bytes = 0;
  // Datagrams dropped: for an id not registered here; longer than a framed
  // packet may be; too short to hold an id and a packet; over the sender's
  // rate; refused by the destination's connection (its queue full).
  std::uint64_t dropped_unregistered = 0;
  std::uint64_t dropped_oversize = 0;
  std::uint64_t dropped_malformed = 0;
  std::uint64_t dropped_over_rate = 0;
  std::uint64_t dropped_unsent = 0;
  // "not registered" answers to datagrams for unknown ids (rate-limited).
  std::uint64_t unregistered_notices = 0;

  std::uint64_t calls_delivered = 0;
  std::uint64_t calls_not_registered = 0;
  std::uint64_t calls_rate_limited = 0;
};

class RelayServer : public std::enable_shared_from_this<RelayServer> {
 public:
  static std::shared_ptr<RelayServer> create(RelayServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Serves one connection of relay::ALPN until it ends; for a Router.
  Router::Handler handler();
  // Serves relay::ALPN, and nothing else, on `endpoint`: the relay program.
  void serve(const std::shared_ptr<Endpoint>& endpoint, asio::any_io_executor executor);

  RelayStats stats() const;

 private:
  explicit RelayServer(RelayServerOptions options);
  class Waiting;
  static runtime::Task<void> serve_connection(std::shared_ptr<RelayServer> self, Connection conn);

  const RelayServerOptions options_;
  std::shared_ptr<detail::RelayTable> table_;
  // Connections that have not registered yet, oldest first.
  std::mutex waiting_mu_;
  std::list<std::pair<std::uint64_t, Connection>> waiting_;
  std::uint64_t waiting_count_ = 0;
};

}  // namespace kalvreth::net
