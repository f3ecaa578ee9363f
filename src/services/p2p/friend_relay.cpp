// Relaying for friends: see friend_relay.hpp.
#include "services/p2p/friend_relay.hpp"

#include "common/text.hpp"
#include "net/relay_protocol.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/p2p/handlers.hpp"
#include "services/p2p/node.hpp"

namespace kalvreth::p2p::friend_relay {

bool may_register(const config_manager::Config& config, std::string_view peer_id_text) {
  // A configuration that leaves the switch unset counts as on.
  if (!config.relay_for_friends.value_or(true)) return false;
  // The blacklist is searched before the friends, so an id found in both lists is refused. Only
  // the configured ids are trimmed; the caller passes its id without surrounding spaces.
  for (const auto& entry : config.blacklist) {
    if (text::trim(entry.peer_id) == peer_id_text) return false;
  }
  for (const auto& entry : config.friends) {
    if (text::trim(entry.peer_id) == peer_id_text) return true;
  }
  return false;
}

bool may_call(const config_manager::Config& config, std::string_view peer_id_text) {
  // With friends_only off this accepts strangers who are not blacklisted, while may_register still
  // refuses them.
  return handlers::check_shield(config, peer_id_text) == handlers::ShieldVerdict::accepted;
}

std::optional<asio::ip::udp::endpoint> reachable_address(const std::optional<asio::ip::udp::endpoint>& mapped,
                                                         const std::vector<asio::ip::udp::endpoint>& observed,
                                                         const std::vector<net::InterfaceAddress>& interfaces) {
  // A mapping wins outright, without being compared with the observed addresses.
  if (mapped) return mapped;
  for (const auto& seen : observed) {
    for (const auto& own : interfaces) {
      // Only the IP address is compared. The result keeps the observed port, and the first match
      // in `observed` wins.
      if (!own.loopback && own.address == seen.address()) return seen;
    }
  }
  return std::nullopt;
}

std::shared_ptr<net::RelayServer> serve(App& app, net::Router& router, std::weak_ptr<net::Endpoint> endpoint) {
  net::RelayServerOptions options;
  // The weak pointer keeps this callback from prolonging the endpoint's life; once the endpoint is
  // gone, every registration is refused. `app` is held by reference and must outlive the callback.
  options.allow = [&app, endpoint](const net::NodeId& id) {
    auto e = endpoint.lock();
    if (!e) return false;
    const auto relays = e->reachability().relays;
    // Only the first relay entry is examined: this node's own id further down the list does not
    // count as an offer.
    const bool offered = !relays.empty() && relays.front().id == e->node_id();
    return offered && may_register(config_manager::load_config(app), id.to_string());
  };
  auto server = net::RelayServer::create(std::move(options));
  router.accept(std::string(net::relay::ALPN), server->handler());
  return server;
}

void update_offer(Node& node) {
  auto& endpoint = *node.endpoint();
  auto observed = endpoint.reachability().observed;
  // Appended last, so an address seen by a relay is preferred over the DHT's when both match an
  // interface.
  if (const auto seen = node.dht_seen_address()) observed.push_back(*seen);
  endpoint.offer_relay_at(reachable_address(node.mapped_address(), observed, net::up_interface_addresses()));
}

}  // namespace kalvreth::p2p::friend_relay
