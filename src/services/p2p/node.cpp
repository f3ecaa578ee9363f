// The start of the peer-to-peer node: see node.hpp.
#include "services/p2p/node.hpp"

#include <filesystem>
#include <utility>

#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/logger.hpp"
#include "services/p2p/handlers.hpp"
#include "services/peer_manager.hpp"
#include "services/port_mapping.hpp"

namespace kalvreth::p2p {

namespace {

constexpr const char* kNodeNotInitialized = "[P2P] Node not initialized";

std::string text_of(std::string_view s) {
  return std::string(s);
}

}  // namespace

Node::Node(std::shared_ptr<net::Endpoint> endpoint, bool secondary, std::vector<std::string> protocols,
           std::shared_ptr<runtime::AsyncSemaphore> block_read_permits)
    : endpoint_(std::move(endpoint)),
      secondary_(secondary),
      protocols_(std::move(protocols)),
      block_read_permits_(std::move(block_read_permits)) {}

std::optional<std::string> Node::external_address() const {
  std::lock_guard lock(mu_);
  return external_address_;
}

void Node::set_external_address(std::string address) {
  std::lock_guard lock(mu_);
  external_address_ = std::move(address);
}

std::optional<net::Connection> Node::take_idle_source(const net::NodeId& id) {
  std::vector<net::Connection> expired;  // closed outside the lock
  std::lock_guard lock(mu_);
  if (std::chrono::steady_clock::now() - idle_since_ > IDLE_SOURCE_LINGER) {
    expired = std::exchange(idle_sources_, {});
    return std::nullopt;
  }
  for (auto it = idle_sources_.begin(); it != idle_sources_.end(); ++it) {
    if (it->remote_node_id() != id || !it->is_open()) continue;
    net::Connection connection = std::move(*it);
    idle_sources_.erase(it);
    return connection;
  }
  return std::nullopt;
}

void Node::keep_idle_sources(std::vector<net::Connection> connections) {
  std::vector<net::Connection> dropped;
  {
    std::lock_guard lock(mu_);
    dropped = std::exchange(idle_sources_, std::move(connections));
    idle_since_ = std::chrono::steady_clock::now();
  }
  // The dropped ones close here, outside the lock.
}

Node::~Node() {
  {
    std::lock_guard lock(mu_);
    idle_sources_.clear();
  }
  block_read_permits_->close();
  endpoint_->close();
}

runtime::Task<Result<std::shared_ptr<Node>>> start_node(App& app, NodeOptions options) {
  // 1. Identity, kept beside the configuration.
  const std::filesystem::path key_path = config_manager::config_dir(app) / net::KEY_FILE_NAME;
  auto load_key = [key_path] { return net::load_or_create_key_file(key_path); };
  auto key = co_await runtime::run_blocking(app.runtime, std::move(load_key));
  if (!key.ok()) co_return std::move(key).take_error();

  // 2. First bind, on the preferred address and port.
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(options.bind_address, ec);
  if (ec) co_return Error{"invalid bind address " + options.bind_address + ": " + ec.message()};
  net::EndpointOptions first(key.value());
  first.bind_address = asio::ip::udp::endpoint(address, options.port);
  first.local_discovery = options.local_discovery;
  if (options.tune_endpoint) options.tune_endpoint(first);
  auto endpoint = net::Endpoint::bind(first);

  // 3. Any failure of the first bind counts as a busy port: a second instance
  // on this computer runs on a port the system chooses.
  bool secondary = false;
  if (!endpoint.ok()) {
    logger::info(app, "[P2P] Port " + std::to_string(options.port) + " busy. Using random port...");
    net::EndpointOptions fallback(key.value());
    fallback.local_discovery = options.local_discovery;
    if (options.tune_endpoint) options.tune_endpoint(fallback);
    endpoint = net::Endpoint::bind(fallback);
    if (!endpoint.ok()) co_return std::move(endpoint).take_error();
    secondary = true;
  }

  // 4. Publish the id in the configuration; a failed save leaves it stale.
  const std::string id = endpoint.value()->node_id().to_string();
  auto publish = [&app, id] {
    auto config = config_manager::load_config(app);
    config.local_peer_id = id;
    return config_manager::save_config(app, config).ok();
  };
  [[maybe_unused]] const bool saved = co_await runtime::run_blocking(app.runtime, std::move(publish));

  // 5. Report.
  if (secondary) {
    logger::success(app, "[P2P] Node started (SECONDARY): " + id);
  } else {
    logger::success(app, "[P2P] Node started on port " + std::to_string(options.port) + ": " + id);
  }

  // 7-8. The permit pool lives in the node; the router starts accepting.
  auto permits = std::make_shared<runtime::AsyncSemaphore>(BLOCK_READ_PERMITS);
  net::Router router;
  router.accept(text_of(INVENTORY_ALPN), handlers::inventory_handler(app, permits));
  router.accept(text_of(CHAT_ALPN), handlers::chat_handler(app));
  for (auto& [alpn, handler] : options.handlers) router.accept(alpn, std::move(handler));
  auto node = std::make_shared<Node>(endpoint.value(), secondary, router.protocols(), std::move(permits));
  router.start(endpoint.value(), app.runtime.executor());

  // 6. Only the primary node on the well-known port asks the router to
  // forward it; the request runs in the background and leaves the router's
  // external address with the node.
  if (!secondary) {
    std::weak_ptr<Node> weak = node;
    auto keep_address = [weak](const port_mapping::Report& report) {
      auto alive = weak.lock();
      if (alive && report.external_address) alive->set_external_address(*report.external_address);
    };
    port_mapping::start_for_node(app, endpoint.value()->local_address().port(), P2P_PORT, std::move(keep_address));
  }
  co_return node;
}

runtime::Task<void> run_start_up(App& app, NodeOptions options) {
  co_await runtime::sleep_for(START_DELAY);
  auto node = co_await start_node(app, std::move(options));
  if (!node.ok()) {
    // No retry: the node stays absent for the rest of the run.
    logger::error(app, "[P2P] Init Failed: " + node.error());
    co_return;
  }
  auto slot = co_await app.state.node->lock();
  app.node_port.store(node.value()->port());
  *slot = std::move(node).value();
  // The heartbeat starts here, under the same lock, once it exists.
  peer_manager::start_heartbeat(app);
  app.events.emit("p2p-node-ready", nullptr);
}

runtime::Task<Result<net::NetworkStats>> network_stats(App& app) {
  auto slot = co_await app.state.node->lock();
  if (!slot->has_value() || !slot->value()) co_return Error{kNodeNotInitialized};
  co_return slot->value()->endpoint()->stats();
}

}  // namespace kalvreth::p2p
