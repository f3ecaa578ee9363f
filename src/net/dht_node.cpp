// A DHT-only node: see dht_node.hpp.
#include "net/dht_node.hpp"

#include <chrono>
#include <mutex>

#include "net/dht_session.hpp"

namespace kalvreth::net {

// Owns the DHT session, which has no thread of its own here to read its events:
// routing_table_size() reads them on the caller's thread. address is set once in start() and only
// read afterwards, so address() needs no lock.
struct DhtNode::Impl {
  std::unique_ptr<detail::DhtSession> session;
  asio::ip::udp::endpoint address;
  std::mutex mu;  // one stats question at a time
};

DhtNode::DhtNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DhtNode::~DhtNode() = default;

Result<std::unique_ptr<DhtNode>> DhtNode::start(DhtNodeOptions options) {
  detail::DhtSessionConfig c;
  c.listen_ip = options.listen.address().to_string();
  c.listen_port = options.listen.port();
  c.routers = options.routers;
  for (const auto& p : options.peers) c.peers.emplace_back(p.address().to_string(), p.port());
  c.restrict_ips = options.restrict_ips;
  // Nobody reads its events but routing_table_size: keep the queue quiet.
  c.events = false;
  auto session = detail::DhtSession::start(c);
  if (!session.ok()) return std::move(session).take_error();
  auto impl = std::make_unique<Impl>();
  impl->session = std::move(session).value();
  // The port is taken from the session, because the requested one may be 0.
  impl->address = asio::ip::udp::endpoint(options.listen.address(), impl->session->port());
  return std::unique_ptr<DhtNode>(new DhtNode(std::move(impl)));
}

asio::ip::udp::endpoint DhtNode::address() const {
  return impl_->address;
}

void DhtNode::add_peer(const asio::ip::udp::endpoint& peer) {
  impl_->session->add_node(peer.address().to_string(), peer.port());
}

// Posts a stats request and then reads events in slices of 100 ms until the answer comes,
// discarding other kinds. After a second it gives up and returns 0, which a caller cannot tell
// from an empty table. Concurrent callers queue on mu, so one of them may wait longer than a
// second.
int DhtNode::routing_table_size() {
  std::lock_guard g(impl_->mu);
  impl_->session->post_stats();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : impl_->session->wait_events(std::chrono::milliseconds(100)))
      if (e.kind == detail::DhtEvent::Kind::stats) return e.count;
  }
  return 0;
}

}  // namespace kalvreth::net
