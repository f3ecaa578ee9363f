// The start of the peer-to-peer node: see node.hpp.
#include "services/p2p/node.hpp"

#include <filesystem>
#include <utility>

#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/logger.hpp"
#include "services/p2p/friend_relay.hpp"
#include "services/p2p/handlers.hpp"
#include "services/peer_manager.hpp"
#include "services/port_mapping.hpp"

#if KALVRETH_DHT
#include "net/dht_discovery.hpp"
#endif

namespace kalvreth::p2p {

namespace {

constexpr const char* kNodeNotInitialized = "[P2P] Node not initialized";

std::string text_of(std::string_view s) {
  return std::string(s);
}

// The node's network settings: NodeOptions (tests), else the command line,
// else the configuration, else the defaults.
struct NetworkSettings {
  std::vector<std::string> dht_bootstrap;
  std::vector<net::RelayAddress> relays;
  bool relay_for_friends = true;
};

NetworkSettings network_settings(App& app, const config_manager::Config& config, const NodeOptions& options) {
  NetworkSettings out;
  if (options.dht_bootstrap_nodes) {
    out.dht_bootstrap = *options.dht_bootstrap_nodes;
  } else if (app.network_flags.dht_bootstrap_nodes) {
    out.dht_bootstrap = *app.network_flags.dht_bootstrap_nodes;
  } else if (config.dht_bootstrap_nodes) {
    out.dht_bootstrap = *config.dht_bootstrap_nodes;
  } else {
    out.dht_bootstrap = app.default_dht_bootstrap.value_or(DEFAULT_DHT_BOOTSTRAP);
  }
  if (options.relays) {
    out.relays = *options.relays;
  } else {
    const auto& texts = app.network_flags.relay_servers ? *app.network_flags.relay_servers
                                                        : config.relay_servers.value_or(std::vector<std::string>{});
    for (const auto& text : texts) {
      auto relay = net::parse_relay_address(text);
      if (!relay.ok()) {
        logger::info(app, "[NET] Relay server ignored (" + text + "): " + relay.error());
        continue;
      }
      out.relays.push_back(relay.value());
    }
  }
  out.relay_for_friends = config.relay_for_friends.value_or(true);
  return out;
}

// Starts the DHT discovery service beside local discovery, when the
// bootstrap list is not empty: its findings go into the endpoint's address
// book and peer relays, its record follows the port mapping and the relays.
// It starts in the background (the node is ready without waiting for it); a
// failure leaves the node running without it.
void start_dht(App& app, const std::shared_ptr<Node>& node, const NetworkSettings& settings,
               const NodeOptions& options, const net::SecretKey& key,
               const std::vector<config_manager::Friend>& friends);

#if KALVRETH_DHT
runtime::Task<void> run_dht_start(App& app, std::weak_ptr<Node> weak_node, net::SecretKey key,
                                  net::DhtDiscoveryOptions d, std::vector<net::NodeId> friends) {
  auto starting = [key, d]() { return net::DhtDiscovery::start(key, d); };
  auto started = co_await runtime::run_blocking(app.runtime, std::move(starting));
  if (!started.ok()) {
    logger::info(app, "[NET] DHT not started: " + started.error());
    co_return;
  }
  const auto dht = started.value();
  const auto node = weak_node.lock();
  if (!node) {
    dht->close();
    co_return;
  }
  const auto endpoint = node->endpoint();
  std::weak_ptr<net::Endpoint> weak_endpoint = endpoint;
  std::vector<asio::ip::address> published;
  if (!endpoint->local_address().address().is_unspecified()) published.push_back(endpoint->local_address().address());
  dht->publish(endpoint->local_address().port(), published);
  dht->set_reachability(endpoint->reachability());
  std::weak_ptr<net::DhtDiscovery> weak_dht = dht;
  node->keep_reachability_token(endpoint->subscribe_reachability([weak_dht, weak_endpoint] {
    auto service = weak_dht.lock();
    auto e = weak_endpoint.lock();
    if (service && e) service->set_reachability(e->reachability());
  }));
  node->on_external_address([weak_dht](std::optional<asio::ip::udp::endpoint> mapped) {
    if (auto service = weak_dht.lock()) service->set_mapped_address(mapped);
  });
  endpoint->add_discovery(dht);
  node->set_has_dht(true);
  // Every friend is looked up at once, so that the first connects find
  // their addresses waiting.
  for (const auto& id : friends) dht->resolve(id);
}
#endif

void start_dht(App& app, const std::shared_ptr<Node>& node, const NetworkSettings& settings,
               const NodeOptions& options, const net::SecretKey& key,
               const std::vector<config_manager::Friend>& friends) {
  if (settings.dht_bootstrap.empty()) return;
#if KALVRETH_DHT
  const auto endpoint = node->endpoint();
  std::weak_ptr<net::Endpoint> weak_endpoint = endpoint;
  net::DhtDiscoveryOptions d;
  d.bootstrap_nodes = settings.dht_bootstrap;
  // IP-literal entries are pinged too, so that they enter the routing table
  // (a lab DHT; the public routers are names and stay routers).
  for (const auto& entry : settings.dht_bootstrap) {
    const auto colon = entry.rfind(':');
    if (colon == std::string::npos) continue;
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(entry.substr(0, colon), ec);
    const auto port = std::atoi(entry.substr(colon + 1).c_str());
    if (!ec && port > 0 && port < 65536) d.peers.emplace_back(address, static_cast<std::uint16_t>(port));
  }
  d.listen_address = endpoint->local_address().address();
  d.state_file = config_manager::config_dir(app) / DHT_STATE_FILE_NAME;
  d.add_address = [weak_endpoint](const net::NodeId& id, const asio::ip::udp::endpoint& address) {
    if (auto e = weak_endpoint.lock()) e->address_book().add(id, address, net::DhtDiscovery::kSource);
  };
  d.set_peer_relays = [weak_endpoint](const net::NodeId& id, std::vector<net::RelayAddress> relays) {
    if (auto e = weak_endpoint.lock()) e->set_peer_relays(id, std::move(relays));
  };
  // A node whose address the DHT sees unchanged is reachable from outside
  // and offers its relay to its friends.
  d.seen_address = [weak_node = std::weak_ptr<Node>(node)](const asio::ip::address& address) {
    auto alive = weak_node.lock();
    if (!alive) return;
    alive->set_dht_seen_address(asio::ip::udp::endpoint(address, alive->port()));
    if (alive->relay_for_friends()) friend_relay::update_offer(*alive);
  };
  d.log = [&app](const std::string& line) { logger::info(app, line); };
  d.restrict_ips = options.dht_restrict_ips;
  if (options.dht_first_publish_wait) d.first_publish_wait = *options.dht_first_publish_wait;
  std::vector<net::NodeId> ids;
  for (const auto& f : friends) {
    if (auto id = net::parse_node_id(f.peer_id); id.ok()) ids.push_back(id.value());
  }
  app.runtime.spawn(run_dht_start(app, node, key, std::move(d), std::move(ids)));
#else
  (void)node;
  (void)options;
  (void)key;
  (void)friends;
  logger::info(app, std::string(DHT_UNAVAILABLE_LINE));
#endif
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

void Node::set_external_address(std::string address, std::optional<std::uint16_t> mapped_port) {
  std::function<void(std::optional<asio::ip::udp::endpoint>)> listener;
  std::optional<asio::ip::udp::endpoint> mapped;
  {
    std::lock_guard lock(mu_);
    external_address_ = address;
    asio::error_code ec;
    const auto external = asio::ip::make_address_v4(address, ec);
    if (!ec && mapped_port) {
      mapped_address_ = asio::ip::udp::endpoint(external, *mapped_port);
    } else {
      mapped_address_.reset();
    }
    mapped = mapped_address_;
    listener = external_address_listener_;
  }
  if (listener) listener(mapped);
}

std::optional<asio::ip::udp::endpoint> Node::mapped_address() const {
  std::lock_guard lock(mu_);
  return mapped_address_;
}

std::optional<asio::ip::udp::endpoint> Node::dht_seen_address() const {
  std::lock_guard lock(mu_);
  return dht_seen_address_;
}

void Node::set_dht_seen_address(asio::ip::udp::endpoint address) {
  std::lock_guard lock(mu_);
  dht_seen_address_ = address;
}

void Node::on_external_address(std::function<void(std::optional<asio::ip::udp::endpoint>)> listener) {
  std::lock_guard lock(mu_);
  external_address_listener_ = std::move(listener);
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
  if (reachability_token_) endpoint_->unsubscribe_reachability(reachability_token_);
  if (offer_token_) endpoint_->unsubscribe_reachability(offer_token_);
  endpoint_->close();
}

runtime::Task<Result<std::shared_ptr<Node>>> start_node(App& app, NodeOptions options) {
  // 1. Identity, kept beside the configuration.
  const std::filesystem::path key_path = config_manager::config_dir(app) / net::KEY_FILE_NAME;
  auto load_key = [key_path] { return net::load_or_create_key_file(key_path); };
  auto key = co_await runtime::run_blocking(app.runtime, std::move(load_key));
  if (!key.ok()) co_return std::move(key).take_error();

  // 1b. The network settings.
  const config_manager::Config config = co_await config_manager::load_config_async(app);
  const NetworkSettings settings = network_settings(app, config, options);

  // 2. First bind, on the preferred address and port.
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(options.bind_address, ec);
  if (ec) co_return Error{"invalid bind address " + options.bind_address + ": " + ec.message()};
  // Relays, and what the endpoint asks of the node: whether a caller that a
  // relay announces may have punch datagrams (the shield's answer), and
  // where its relay lines go.
  auto network = [&app, &settings, &options](net::EndpointOptions& o) {
    o.local_discovery = options.local_discovery;
    o.relays = settings.relays;
    o.accept_call = [&app](const net::NodeId& caller) {
      return friend_relay::may_call(config_manager::load_config(app), caller.to_string());
    };
    o.log = [&app](const std::string& line) { logger::info(app, line); };
    if (options.tune_endpoint) options.tune_endpoint(o);
  };
  net::EndpointOptions first(key.value());
  first.bind_address = asio::ip::udp::endpoint(address, options.port);
  network(first);
  auto endpoint = net::Endpoint::bind(first);

  // 3. Any failure of the first bind counts as a busy port: a second instance
  // on this computer runs on a port the system chooses.
  bool secondary = false;
  if (!endpoint.ok()) {
    logger::info(app, "[P2P] Port " + std::to_string(options.port) + " busy. Using random port...");
    net::EndpointOptions fallback(key.value());
    network(fallback);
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
  // A node that its friends can reach from outside relays for them.
  if (settings.relay_for_friends) friend_relay::serve(app, router, endpoint.value());
  for (auto& [alpn, handler] : options.handlers) router.accept(alpn, std::move(handler));
  auto node = std::make_shared<Node>(endpoint.value(), secondary, router.protocols(), std::move(permits));
  if (settings.relay_for_friends) {
    std::weak_ptr<Node> weak_node = node;
    node->keep_offer_token(endpoint.value()->subscribe_reachability([weak_node] {
      if (auto n = weak_node.lock()) friend_relay::update_offer(*n);
    }));
  }
  router.start(endpoint.value(), app.runtime.executor());
  node->set_relay_for_friends(settings.relay_for_friends);
  start_dht(app, node, settings, options, key.value(), config.friends);

  // 6. Only the primary node on the well-known port asks the router to
  // forward it; the request runs in the background and leaves the router's
  // external address with the node.
  if (!secondary) {
    std::weak_ptr<Node> weak = node;
    auto keep_address = [weak](const port_mapping::Report& report) {
      auto alive = weak.lock();
      if (!alive || !report.external_address) return;
      // The record names the mapped port only when the router forwards it.
      std::optional<std::uint16_t> mapped;
      if (report.outcome == port_mapping::Outcome::Active) mapped = P2P_PORT;
      alive->set_external_address(*report.external_address, mapped);
      if (alive->relay_for_friends()) friend_relay::update_offer(*alive);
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
