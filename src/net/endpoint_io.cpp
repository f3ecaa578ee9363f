// The endpoint's UDP input and output: reading datagrams, handing them to their
// connection or to a new handshake, and sending bursts with segmentation.
#include <algorithm>

#include "net/endpoint_core.hpp"
#include "net/endpoint_limits.hpp"
#include "net/udp_io.hpp"

namespace kalvreth::net::detail {

// ---- UDP

void EndpointCore::start_reading() {
  if (closing_io_) return;
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closing_io_) return;
    self->read_datagrams();
    self->start_reading();
  });
}

void EndpointCore::read_datagrams() {
  const auto socket = socket_.native_handle();
  for (std::size_t i = 0; i < kMaxDatagramsPerWake; ++i) {
    asio::ip::udp::endpoint remote;
    const auto got = udp_io::receive(socket, rx_buffer_, remote);
    if (got.kind == udp_io::Received::Kind::nothing_waiting) return;
    if (got.kind == udp_io::Received::Kind::skipped) continue;
    bytes_received += got.size;
    for (std::size_t at = 0; at < got.size && !closing_io_; at += got.segment) {
      const std::size_t len = std::min(got.segment, got.size - at);
      dispatch(remote, std::span<const std::uint8_t>(rx_buffer_.data() + at, len));
    }
  }
}

void EndpointCore::dispatch(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  // A peer's punch (never QUIC: its first byte lacks the fixed bit): the
  // address it came from is worth a handshake to a dial to that peer.
  if (auto sender = punch_sender(datagram)) {
    bool dialling = false;
    for (auto& d : std::list<std::shared_ptr<Dial>>(dials_)) {
      if (d->id_ != *sender) continue;
      dialling = true;
      d->punched_from(from);
    }
    // The dial may have ended through the relay already: its probes go on.
    if (!dialling) probe_punched_path(*sender, from);
    return;
  }
  const auto packet = route_of(datagram);
  if (!packet) return;  // not QUIC, or a version we do not speak
  if (auto it = routes_.find(packet->dcid); it != routes_.end()) {
    auto conn = it->second;  // the call may remove the route
    conn->on_datagram(from, datagram);
    return;
  }
  if (!packet->long_header || closing_io_) return;
  const auto initial = parse_initial(datagram);
  if (!initial) return;
  if (conns_.size() >= kMaxConnections) return;
  const auto now = Clock::now();
  const auto counted = handshakes_from_.find(from.address());
  const std::size_t from_address = counted == handshakes_from_.end() ? 0 : counted->second;
  // Address validation. A client that came back with our Retry token has
  // shown that it receives at this address; a token that is not valid for
  // it (replayed from elsewhere, or too old) is refused at once. Without a
  // token, a client is asked to prove its address once handshakes pile up,
  // in all or from its address.
  std::optional<ConnectionId> original_dcid;
  if (carries_retry_token(*initial)) {
    original_dcid = check_retry_token(*initial, from, retry_secret_, now);
    if (!original_dcid) {
      answer_statelessly(from, write_invalid_token_close(stateless_buffer_, *initial));
      return;
    }
  } else if (handshaking_ >= kRetryAbove || from_address >= kRetryAbovePerAddress) {
    // Never larger than what it answers, so it cannot amplify a forged flood.
    const std::size_t limit = std::min(stateless_buffer_.size(), datagram.size());
    const std::size_t n = write_retry(std::span(stateless_buffer_.data(), limit), *initial, from, retry_secret_, now);
    if (n > 0) ++retries_sent;
    answer_statelessly(from, n);
    return;
  }
  if (handshaking_ >= kMaxHandshakes || from_address >= kMaxHandshakesPerAddress) return;
  // Charged only for handshakes that start, after address validation: a
  // Retry round trip does not cost a client two of its own.
  if (options.handshakes_per_address_per_second &&
      !handshake_rate_.admit(from.address(), *options.handshakes_per_address_per_second, now))
    return;
  std::vector<std::string> alpns;
  {
    std::lock_guard g(protocols_mu_);
    alpns = protocols_;
  }
  auto conn = std::make_shared<ConnCore>(*this, false);
  conn->remote_address = from;
  auto quic = QuicConn::accept(*tls, *conn, local, from, *initial, original_dcid, alpns, transport_for(from), now);
  if (!quic.ok()) {
    for (const auto& id : conn->ids_) unroute(id);
    return;
  }
  conn->quic = std::move(quic).value();
  count_handshake(*conn);
  conn->on_handshake = [this](const std::shared_ptr<ConnCore>& c, const std::string& error) {
    if (!error.empty()) return;
    learn_address_of(*c);
    enqueue_accepted(c);
  };
  conns_.insert(conn);
  // The client's first destination id leads here until it learns ours.
  route(initial->dcid, conn);
  conn->ids_.push_back(initial->dcid);
  conn->on_datagram(from, datagram);
}

std::size_t EndpointCore::max_burst_packets(std::size_t packet_size) const {
  if (!gso_) return 16;
  return std::max<std::size_t>(1, std::min(kMaxGsoSegments, kMaxGsoBytes / std::max<std::size_t>(1, packet_size)));
}

EndpointCore::SendResult EndpointCore::try_send(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                                const asio::ip::udp::endpoint& to) {
  if (is_virtual_address(to)) {
    // A relayed path: the relay connection carries it, whose own packets
    // then wait for the socket like any other connection's.
    relays_->send(to, data, size, segment);
    return SendResult::sent;
  }
  if (!socket_.is_open()) return SendResult::sent;
  const auto socket = socket_.native_handle();
  while (size > 0) {
    const bool segmented = gso_ && size > segment;
    const std::size_t length = gso_ ? size : std::min(size, segment);
    switch (udp_io::send(socket, data, length, segmented ? segment : 0, to)) {
      case udp_io::Sent::all:
        break;
      case udp_io::Sent::full:
        return SendResult::full;
      case udp_io::Sent::no_segmentation:
        gso_ = false;  // no segmentation offload here: one packet per call from now on
        continue;
      case udp_io::Sent::lost:
        // These packets are lost, as a network would lose them.
        return SendResult::sent;
    }
    bytes_sent += length;
    data += length;
    size -= length;
  }
  return SendResult::sent;
}

EndpointCore::SendResult EndpointCore::send_burst(ConnCore& conn, const std::uint8_t* data, std::size_t size,
                                                  std::size_t segment, const asio::ip::udp::endpoint& to) {
  if (!conn.held_.empty()) {
    conn.hold(data, size, segment, to);
    return SendResult::full;
  }
  if (try_send(data, size, segment, to) == SendResult::sent) return SendResult::sent;
  conn.hold(data, size, segment, to);
  wait_writable(conn.shared_from_this());
  return SendResult::full;
}

void EndpointCore::wait_writable(const std::shared_ptr<ConnCore>& conn) {
  send_waiters_.push_back(conn);
  if (waiting_writable_) return;
  waiting_writable_ = true;
  socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    self->waiting_writable_ = false;
    if (ec || self->closing_io_) return;
    for (auto& c : std::exchange(self->send_waiters_, {})) c->resume_sending();
  });
}

}  // namespace kalvreth::net::detail
