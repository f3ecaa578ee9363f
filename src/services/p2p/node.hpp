// The peer-to-peer node of this program: its identity, the endpoint on UDP
// port 58364 (or a port the system chooses, for a second instance), the
// protocol router with the inventory and chat protocols, and the pool of
// permits for block reads. start_node brings it up; the shell's start-up task
// (run_start_up) stores it in the application's `node` slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "net/endpoint.hpp"
#include "net/local_discovery.hpp"
#include "net/router.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::p2p {

inline constexpr std::uint16_t P2P_PORT = 58364;
inline constexpr std::string_view INVENTORY_ALPN = "kalvreth/inventory/1";
inline constexpr std::string_view CHAT_ALPN = "kalvreth/chat/1";
// Block reads served to peers at one time, for the whole node.
inline constexpr unsigned BLOCK_READ_PERMITS = 5;
// How long the connections of a finished download stay ready for the next.
inline constexpr std::chrono::seconds IDLE_SOURCE_LINGER{5};
// The start-up task waits this long before it starts the node.
inline constexpr std::chrono::milliseconds START_DELAY{200};
// The DHT bootstrap routers when neither the command line nor the
// configuration names any: the well-known public mainline routers.
inline const std::vector<std::string> DEFAULT_DHT_BOOTSTRAP = {
    "router.bittorrent.com:6881", "dht.transmissionbt.com:6881", "router.utorrent.com:6881"};
inline constexpr std::string_view DHT_STATE_FILE_NAME = "dht_state.dat";
inline constexpr std::string_view DHT_UNAVAILABLE_LINE = "[NET] DHT unavailable: not built into this program";

struct NodeOptions {
  // The first bind; the fallback is always all interfaces on a port the
  // system chooses. Tests use their own port so that they never need 58364.
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = P2P_PORT;
  std::optional<net::LocalDiscoveryOptions> local_discovery = net::LocalDiscoveryOptions{};
  // Replaces the handler registered for a protocol (tests).
  std::map<std::string, net::Router::Handler> handlers;
  // Changes the endpoint's settings before the bind (tests: shorter limits).
  std::function<void(net::EndpointOptions&)> tune_endpoint;

  // The DHT's bootstrap routers ("host:port"); nullopt: kalvreth-node's
  // --dht-bootstrap, else the configuration's "dht_bootstrap_nodes", else the
  // default (App::default_dht_bootstrap, else DEFAULT_DHT_BOOTSTRAP). Empty:
  // no DHT. Entries that are IP literals are also pinged as DHT nodes, so a
  // lab's nodes enter the routing table.
  std::optional<std::vector<std::string>> dht_bootstrap_nodes;
  // Tests on loopback addresses only: libtorrent's one-node-per-/24 rule off.
  bool dht_restrict_ips = true;
  // Shorter DHT timings (tests).
  std::optional<std::chrono::milliseconds> dht_first_publish_wait;
  // Relay servers; nullopt: --relay, else the configuration's
  // "relay_servers", else none.
  std::optional<std::vector<net::RelayAddress>> relays;
};

class Node {
 public:
  Node(std::shared_ptr<net::Endpoint> endpoint, bool secondary, std::vector<std::string> protocols,
       std::shared_ptr<runtime::AsyncSemaphore> block_read_permits);
  // Closes the endpoint: every connection ends.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::shared_ptr<net::Endpoint> endpoint() const { return endpoint_; }
  const net::NodeId& node_id() const { return endpoint_->node_id(); }
  std::uint16_t port() const { return endpoint_->local_address().port(); }
  // Started on a port the system chose, because the preferred one was taken.
  bool is_secondary() const { return secondary_; }
  const std::vector<std::string>& protocols() const { return protocols_; }
  // Shared by every connection and stream of the node (the inventory
  // handler takes one per block it reads).
  std::shared_ptr<runtime::AsyncSemaphore> block_read_permits() const { return block_read_permits_; }

  // The address the home router gives this computer on the internet, once
  // the port mapping has asked it (kept for discovery beyond the local
  // network).
  std::optional<std::string> external_address() const;
  // `mapped_port`: the port the router forwards to us, when the mapping
  // succeeded. Both go into the node's DHT record.
  void set_external_address(std::string address, std::optional<std::uint16_t> mapped_port = std::nullopt);
  // Told the mapped address (below) after every answer of the port mapping
  // (the DHT service's record).
  void on_external_address(std::function<void(std::optional<asio::ip::udp::endpoint>)> listener);
  // The router's external address and the port it forwards to us, once the
  // mapping succeeded.
  std::optional<asio::ip::udp::endpoint> mapped_address() const;
  // Where the DHT nodes that answer us see this computer: the address they
  // agree on, with the node's own port. nullopt: no DHT, or no answer yet.
  std::optional<asio::ip::udp::endpoint> dht_seen_address() const;
  void set_dht_seen_address(asio::ip::udp::endpoint address);

  // Whether this node relays for its friends ("relay_for_friends", default true).
  bool relay_for_friends() const { return relay_for_friends_; }
  void set_relay_for_friends(bool on) { relay_for_friends_ = on; }
  // Whether the DHT discovery service runs.
  bool has_dht() const { return has_dht_; }
  void set_has_dht(bool on) { has_dht_ = on; }
  // The endpoint's reachability subscription, ended with the node.
  void keep_reachability_token(std::uint64_t token) { reachability_token_ = token; }
  void keep_offer_token(std::uint64_t token) { offer_token_ = token; }

  // Inventory connections that the last successful download used, kept open
  // for IDLE_SOURCE_LINGER so that the next download from the same friends
  // (the interface fetches a selection one file after the other) goes on
  // without a new handshake. A kept connection goes to one taker only; the
  // others are dropped (closed) when new ones are kept or the node stops.
  std::optional<net::Connection> take_idle_source(const net::NodeId& id);
  void keep_idle_sources(std::vector<net::Connection> connections);

 private:
  std::shared_ptr<net::Endpoint> endpoint_;
  bool secondary_;
  std::vector<std::string> protocols_;
  std::shared_ptr<runtime::AsyncSemaphore> block_read_permits_;
  mutable std::mutex mu_;
  std::optional<std::string> external_address_;
  std::optional<asio::ip::udp::endpoint> mapped_address_;
  std::optional<asio::ip::udp::endpoint> dht_seen_address_;
  std::function<void(std::optional<asio::ip::udp::endpoint>)> external_address_listener_;
  std::atomic<bool> relay_for_friends_{true};
  std::atomic<bool> has_dht_{false};
  std::uint64_t reachability_token_ = 0;
  std::uint64_t offer_token_ = 0;
  std::vector<net::Connection> idle_sources_;
  std::chrono::steady_clock::time_point idle_since_;
};

// Loads or creates the identity in the configuration folder, binds the
// endpoint (falling back to a system-chosen port, with the busy line in the
// log), writes the node id into the configuration's local_peer_id, logs the
// start line, and starts the router. The error is the message that the
// start-up task puts into "[P2P] Init Failed: {}".
runtime::Task<Result<std::shared_ptr<Node>>> start_node(App& app, NodeOptions options = {});

// The shell's start-up task: after START_DELAY, start the node; on success
// store it in the `node` slot and emit "p2p-node-ready" once, holding the
// slot; on failure log "[P2P] Init Failed: {}" and do nothing else.
runtime::Task<void> run_start_up(App& app, NodeOptions options = {});

// The endpoint's traffic counters; "[P2P] Node not initialized" without a node.
runtime::Task<Result<net::NetworkStats>> network_stats(App& app);

}  // namespace kalvreth::p2p
