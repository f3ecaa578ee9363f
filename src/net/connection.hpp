// One authenticated QUIC connection to a peer: who it is (its node id, proven
// by the TLS handshake), which protocol it speaks (ALPN), and its streams.
// Public header of src/net; safe to use from any task.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"
#include "net/identity.hpp"
#include "net/stream.hpp"
#include "runtime/sync.hpp"

namespace kalvreth::net {

namespace detail {
class ConnHandle;
}

// The connection stays open while a copy of it or one of its streams exists;
// dropping the last one closes it (the peer sees it closed without error).
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}

  explicit operator bool() const { return handle_ != nullptr; }
  const NodeId& remote_node_id() const;
  const std::string& alpn() const;
  asio::ip::udp::endpoint remote_address() const;
  // Whether the connection's packets go through a relay (then
  // remote_address() is a virtual address of that path) or straight to the
  // peer.
  bool is_relayed() const;
  // False once the connection has ended (closed by either side, timed out,
  // or its endpoint closed). A snapshot: it may end right after.
  bool is_open() const;

  // Waits while the peer allows no further stream.
  runtime::Task<Result<Stream>> open_bi();
  // The next stream the peer opened; fails once the connection is closed.
  runtime::Task<Result<Stream>> accept_bi();
  // Waits until the connection is closed, and tells why.
  runtime::Task<std::string> closed();
  // QUIC DATAGRAM frames (unreliable, unordered), on connections whose peer
  // takes them (the relay protocol's). send_datagram never waits: false when
  // the datagram is dropped at once (the connection is over, or it is larger
  // than max_datagram_size); later it may still be dropped, as a network
  // drops packets (the peer takes none, or the datagrams already waiting to
  // go out fill their bounded queue). On the I/O thread (in a datagram
  // handler) every drop is told at once.
  bool send_datagram(std::span<const std::uint8_t> payload);
  // The largest payload the peer takes; 0 when it takes none.
  std::size_t max_datagram_size() const;
  // `handler` is called on the endpoint's I/O thread with every datagram the
  // peer sends from now on; it must not block, and it is dropped when the
  // connection ends. Datagrams that arrive while no handler is set are lost.
  using DatagramHandler = std::function<void(std::span<const std::uint8_t>)>;
  void on_datagram(DatagramHandler handler);

  // Closes at once: unacknowledged data is lost (wait for Stream::stopped
  // first). `code` and `reason` reach the peer.
  void close(std::uint64_t code = 0, std::string reason = {});

 private:
  std::shared_ptr<detail::ConnHandle> handle_;
};

}  // namespace kalvreth::net
