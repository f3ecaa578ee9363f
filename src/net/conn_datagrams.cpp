// A connection's DATAGRAM frames on the endpoint's I/O thread: a bounded
// queue of payloads waiting to go out, and the application's handler of the
// ones that arrive.
#include "net/endpoint_core.hpp"
#include "net/endpoint_limits.hpp"

namespace kalvreth::net::detail {

bool ConnCore::queue_datagram(std::vector<std::uint8_t> payload) {
  if (ended() || !quic || state != State::established) return false;
  const std::size_t room = quic->max_datagram_payload();
  datagram_room.store(room, std::memory_order_relaxed);
  if (payload.empty() || payload.size() > room || datagrams_out_.size() >= kMaxQueuedDatagrams) return false;
  datagrams_out_.push_back(std::move(payload));
  schedule_flush();
  return true;
}

void ConnCore::set_datagram_handler(Connection::DatagramHandler handler) {
  if (ended()) return;
  datagram_handler_ = std::move(handler);
}

void ConnCore::on_datagram_received(std::span<const std::uint8_t> data) {
  // Only from a peer whose key the handshake proved.
  if (state != State::established || !datagram_handler_) return;
  // A copy: the handler may end this connection, which drops the handler.
  auto handler = datagram_handler_;
  handler(data);
}

std::span<const std::uint8_t> ConnCore::next_datagram() {
  if (datagrams_out_.empty()) return {};
  return datagrams_out_.front();
}

void ConnCore::datagram_done(bool sent) {
  // Sent or not (too large for the path after all), it is done.
  if (!datagrams_out_.empty()) datagrams_out_.pop_front();
  if (sent) datagrams_moved_ = true;
}

}  // namespace kalvreth::net::detail
