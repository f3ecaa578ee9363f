// Nodes for peer-protocol tests: see peer_nodes.hpp.
#include "support/peer_nodes.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <stdexcept>

#include "services/inventory_manager.hpp"

namespace kalvreth::testing {

// Gives each test peer an application of its own and drives its coroutines from the test thread
// with block_on. The constructor writes the configuration, start() publishes the node in the
// application's slot and keeps a second reference in node_, and stop() undoes both. Calls that use
// the node, such as id(), befriend() and learn_address_of(), need start() first, since node_ is
// null until then. The port comes from binding to port 0 and reading back what the system chose.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  return s.local_endpoint().port();
}

PeerNode::PeerNode() {
  std::filesystem::create_directories(ats());
  std::filesystem::create_directories(ets2());
  edit_config([this](config_manager::Config& c) {
    c.ats_path = ats().string();
    c.ets2_path = ets2().string();
    c.friends_only = false;
  });
}

PeerNode::~PeerNode() {
  // Must happen while `t` is whole, because emptying the slot still needs its runtime.
  stop();
}

namespace {

runtime::Task<void> store_node(App& app, std::shared_ptr<p2p::Node> node) {
  auto slot = co_await app.state.node->lock();
  *slot = std::move(node);
}

runtime::Task<void> clear_node(App& app) {
  auto slot = co_await app.state.node->lock();
  slot->reset();
}

}  // namespace

void PeerNode::start(p2p::NodeOptions options) {
  // These three settings override whatever the caller passed; the other options go through
  // unchanged.
  options.bind_address = "127.0.0.1";
  options.port = free_udp_port();
  options.local_discovery.reset();
  auto node = t.runtime.block_on(p2p::start_node(t.app, std::move(options)));
  if (!node.ok()) throw std::runtime_error("node start: " + node.error());
  node_ = node.value();
  t.runtime.block_on(store_node(t.app, node_));
}

void PeerNode::stop() {
  // Makes a second call harmless, such as the destructor's after a test has stopped the node
  // itself.
  if (!node_) return;
  // Closing is explicit because copies handed out by node() may keep the object alive after both
  // references here are dropped.
  node_->endpoint()->close();
  t.runtime.block_on(clear_node(t.app));
  node_.reset();
}

std::string PeerNode::id() const {
  return node_->node_id().to_string();
}

config_manager::Config PeerNode::config() {
  return config_manager::load_config(t.app);
}

void PeerNode::edit_config(const std::function<void(config_manager::Config&)>& change) {
  auto c = config();
  change(c);
  auto saved = config_manager::save_config(t.app, c);
  if (!saved.ok()) throw std::runtime_error("save_config: " + saved.error());
}

void PeerNode::learn_address_of(PeerNode& other) {
  node_->endpoint()->address_book().add_manual(
      other.node()->node_id(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), other.node()->port()));
}

// Works one way only: `other` neither lists this node as a friend nor learns its address. Both
// nodes must be started, since the address and id are read from the running node.
void PeerNode::befriend(PeerNode& other, const std::string& nickname) {
  learn_address_of(other);
  const std::string other_id = other.id();
  edit_config([&](config_manager::Config& c) { c.friends.push_back({nickname, other_id}); });
}

void PeerNode::refresh_inventory() {
  t.runtime.block_on(inventory_manager::update_caches(t.app));
}

}  // namespace kalvreth::testing
