// The peer-to-peer node of this program: its identity, the endpoint on UDP
// port 58364 (or a port the system chooses, for a second instance), the
// protocol router with the inventory and chat protocols, and the pool of
// permits for block reads. start_node brings it up; the shell's start-up task
// (run_start_up) stores it in the application's `node` slot.
#pragma once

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
  void set_external_address(std::string address);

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
