// Relaying for friends: a group of friends needs nobody's server. A node whose
// port is reachable from outside (its router forwards it, or its address is
// public) serves the relay protocol on its own socket, to its friends only,
// and names itself as a relay in its record; friends behind routers that let
// nothing in then meet through it. Calls that relays pass to this node are
// answered with punch datagrams only for callers that pass the shield.
#pragma once

#include <asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/identity.hpp"
#include "net/interfaces.hpp"
#include "net/endpoint.hpp"
#include "net/relay_server.hpp"
#include "net/router.hpp"

namespace kalvreth {
struct App;
}
namespace kalvreth::config_manager {
struct Config;
}

namespace kalvreth::p2p {
class Node;
}

namespace kalvreth::p2p::friend_relay {

// Whether `peer_id_text` may register at this node's relay: a friend that is
// not blacklisted, whatever the friends-only switch says (a home connection
// is never an open relay), and only while "relay_for_friends" is on.
bool may_register(const config_manager::Config& config, std::string_view peer_id_text);

// Whether a caller that a relay announced may have punch datagrams from us:
// exactly those the shield would accept.
bool may_call(const config_manager::Config& config, std::string_view peer_id_text);

// Where this node can be reached from outside on `port`, to offer its relay
// there: the router's external address when the port mapping succeeded, or
// an address that a relay or the DHT sees us at when it is one of this
// computer's own (nothing translates it). nullopt: not reachable from outside.
std::optional<asio::ip::udp::endpoint> reachable_address(const std::optional<asio::ip::udp::endpoint>& mapped,
                                                         const std::vector<asio::ip::udp::endpoint>& observed,
                                                         const std::vector<net::InterfaceAddress>& interfaces);

// Serves the relay protocol for friends on `router` (before it starts): the
// usual per-client bounds, and only while `endpoint` offers its relay (it is
// reachable from outside); the configuration is read at every registration.
std::shared_ptr<net::RelayServer> serve(App& app, net::Router& router, std::weak_ptr<net::Endpoint> endpoint);

// Offers the node's relay at the address where it is reachable from outside,
// or withdraws it: called whenever the mapped address, what the relays see or
// where the DHT sees us changes.
void update_offer(Node& node);

}  // namespace kalvreth::p2p::friend_relay
