// The heartbeat to friends: see peer_manager.hpp.
#include "services/peer_manager.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "net/connection.hpp"
#include "net/identity.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/logger.hpp"
#include "services/p2p/node.hpp"

namespace kalvreth::peer_manager {

namespace {

// Whether a connection to the friend could be established, and then whether
// its path is direct (true) or goes through a relay (false). The probe opens
// no stream: the connection is dropped as soon as it exists.
runtime::Task<std::optional<bool>> probe(net::Endpoint& endpoint, const net::NodeId& id) {
  auto connecting = endpoint.connect(id, std::string(p2p::INVENTORY_ALPN));
  auto connection = co_await std::move(connecting);
  if (!connection.ok()) co_return std::nullopt;
  co_return !connection->is_relayed();
}

}  // namespace

void start_heartbeat(App& app) {
  app.runtime.spawn(run_heartbeat(app));
}

runtime::Task<void> run_heartbeat(App& app, std::chrono::steady_clock::duration period) {
  logger::info(app, "[PEER] Heartbeat started (30s)");
  for (;;) {
    co_await runtime::sleep_for(period);
    auto pass = run_heartbeat_pass(app);
    co_await std::move(pass);
  }
}

runtime::Task<void> run_heartbeat_pass(App& app) {
  // Held for the whole pass, so the probes never overlap a download or a repair.
  auto guard = co_await app.state.node->lock();
  const std::shared_ptr<p2p::Node> node = guard->has_value() ? guard->value() : nullptr;
  if (!node) co_return;
  const auto config = co_await config_manager::load_config_async(app);
  if (config.friends.empty()) co_return;
  const auto endpoint = node->endpoint();
  std::vector<std::pair<std::string, net::NodeId>> ids;
  for (const auto& entry : config.friends) {
    auto id = net::parse_node_id(entry.peer_id);
    if (id.ok()) ids.emplace_back(entry.peer_id, id.value());
  }
  // Ask discovery for every friend first (the DHT's answer comes within
  // seconds, for the next pass), and give the local network's answers a
  // moment when some friend has no address yet.
  // A relay we are registered at counts: it tells at once when a friend is
  // not there.
  const auto reach = endpoint->reachability();
  const bool relay_of_ours = std::any_of(reach.relays.begin(), reach.relays.end(),
                                         [&](const net::RelayAddress& r) { return r.id != endpoint->node_id(); });
  auto known = [&endpoint, relay_of_ours](const net::NodeId& id) {
    return relay_of_ours || !endpoint->address_book().lookup(id).empty() || !endpoint->peer_relays(id).empty();
  };
  bool missing = false;
  for (const auto& [text, id] : ids) {
    endpoint->resolve(id);
    if (!known(id)) missing = true;
  }
  if (missing) co_await runtime::sleep_for(UNKNOWN_FRIEND_WAIT);
  Json reached = Json::array();
  for (const auto& [text, id] : ids) {
    // The slot is held for the whole pass: a friend nobody knows an address
    // or a relay of costs nothing instead of a whole connect bound.
    if (!known(id)) continue;
    auto probing = probe(*endpoint, id);
    if (auto direct = co_await std::move(probing)) reached.push_back(Json::array({text, *direct}));
  }
  app.events.emit("p2p-heartbeat", reached);
}

}  // namespace kalvreth::peer_manager
