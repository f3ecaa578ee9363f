// Nodes for peer-protocol tests: each PeerNode is a whole application of its
// own (runtime, home folder, configuration, two mod folders) with a running
// node on the loopback address, stored in its `node` slot. Tests run inside a
// private network namespace, so nothing leaves the machine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "services/config_manager.hpp"
#include "services/p2p/node.hpp"
#include "support/test_app.hpp"

namespace kalvreth::testing {

// A UDP port that was free a moment ago.
std::uint16_t free_udp_port();

class PeerNode {
 public:
  // Creates the mod folders "ats" and "ets2" under the home folder and a
  // configuration that names them, with friends_only off. The node is not
  // started yet.
  PeerNode();
  ~PeerNode();

  TestApp t;
  App& app() { return t.app; }
  std::filesystem::path ats() const { return t.home.path() / "ats"; }
  std::filesystem::path ets2() const { return t.home.path() / "ets2"; }

  // Starts the node on 127.0.0.1 (no local discovery) and stores it in the
  // slot; throws on failure. `options` may register test handlers.
  void start(p2p::NodeOptions options = {});
  // Closes the endpoint and empties the slot: the node is gone for its peers.
  void stop();
  std::shared_ptr<p2p::Node> node() const { return node_; }
  std::string id() const;

  config_manager::Config config();
  void edit_config(const std::function<void(config_manager::Config&)>& change);
  // Adds `other` to this node's friends and tells this node where it is.
  void befriend(PeerNode& other, const std::string& nickname = "friend");
  // Only tells this node where `other` is (a stranger that can be dialled).
  void learn_address_of(PeerNode& other);

  // Runs one inventory cycle, so LIST answers what the folders hold.
  void refresh_inventory();

 private:
  std::shared_ptr<p2p::Node> node_;
};

}  // namespace kalvreth::testing
