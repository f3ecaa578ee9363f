// The endpoint's relay bookkeeping: the relays each peer said it is
// registered at, and this endpoint's own reachability as its relays report
// it, with the listeners that publish it.
#include <algorithm>

#include "net/endpoint_core.hpp"

namespace kalvreth::net::detail {

namespace {
// A record names at most this many relays; more from a peer are ignored.
constexpr std::size_t kMaxPeerRelays = 3;
// How long a direct path that answered keeps its head start over relays: a
// router's hole for a connection that got replies lasts minutes.
constexpr auto kDirectPathMemory = std::chrono::minutes(2);
// A relayed dial's peer punches for about a second after our call; its
// punches are answered for a little longer than that, with a few probes.
constexpr auto kPunchWindow = std::chrono::seconds(5);
constexpr std::size_t kMaxProbesPerDial = 4;
constexpr std::size_t kMaxRelayedDials = 256;
}  // namespace

void EndpointCore::set_peer_relays(const NodeId& peer, std::vector<RelayAddress> relays) {
  if (relays.size() > kMaxPeerRelays) relays.resize(kMaxPeerRelays);
  std::lock_guard g(relay_mu_);
  if (relays.empty()) {
    peer_relays_.erase(peer);
    return;
  }
  // Bounded like the address book: a flood of records cannot grow this.
  if (!peer_relays_.contains(peer) && peer_relays_.size() >= AddressBook::kMaxNodes) return;
  // A peer that names itself as a relay serves its friends: one more relay
  // to stay registered at when none of ours answers.
  for (const auto& r : relays) {
    if (r.id != peer) continue;
    post([weak = weak_from_this(), r] {
      if (auto core = weak.lock()) core->relays_->add_fallback(r);
    });
  }
  peer_relays_[peer] = std::move(relays);
}

void EndpointCore::direct_path_found(const NodeId& peer, const asio::ip::udp::endpoint& address) {
  if (is_virtual_address(address)) return;
  if (!direct_paths_.contains(peer) && direct_paths_.size() >= AddressBook::kMaxNodes) {
    // Bounded: the stalest entry goes.
    auto oldest = std::min_element(direct_paths_.begin(), direct_paths_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    direct_paths_.erase(oldest);
  }
  direct_paths_[peer] = Clock::now();
  // The address answered: keep it with the others the book has for it.
  book->add(peer, address, "direct");
}

bool EndpointCore::knows_direct_path(const NodeId& peer) {
  auto it = direct_paths_.find(peer);
  if (it == direct_paths_.end()) return false;
  if (Clock::now() - it->second > kDirectPathMemory) {
    direct_paths_.erase(it);
    return false;
  }
  return true;
}

void EndpointCore::keep_as_probe(const NodeId& peer, const std::shared_ptr<ConnCore>& attempt) {
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  attempt->on_handshake = [weak, peer](const std::shared_ptr<ConnCore>& probe, const std::string& error) {
    auto ep = weak.lock();
    if (!ep || !error.empty()) return;
    ep->direct_path_found(peer, probe->remote_address);
    probe->close_by_app(0, "");
  };
}

void EndpointCore::relayed_dial_ended(const NodeId& peer, const std::string& alpn) {
  const auto now = Clock::now();
  // Bounded: entries older than the punching window go first.
  for (auto it = relayed_dials_.begin(); it != relayed_dials_.end();) {
    it = now - it->second.ended > kPunchWindow ? relayed_dials_.erase(it) : std::next(it);
  }
  if (relayed_dials_.size() >= kMaxRelayedDials) return;
  relayed_dials_[peer] = RelayedDial{alpn, now, {}};
}

void EndpointCore::probe_punched_path(const NodeId& peer, const asio::ip::udp::endpoint& from) {
  auto it = relayed_dials_.find(peer);
  if (it == relayed_dials_.end() || is_virtual_address(from)) return;
  auto& dial = it->second;
  if (Clock::now() - dial.ended > kPunchWindow || dial.probed.size() >= kMaxProbesPerDial) return;
  if (std::find(dial.probed.begin(), dial.probed.end(), from) != dial.probed.end()) return;
  dial.probed.push_back(from);
  auto attempt = open_outgoing(peer, dial.alpn, from);
  if (!attempt.ok()) return;
  keep_as_probe(peer, attempt.value());
  attempt.value()->flush();
}

std::vector<RelayAddress> EndpointCore::peer_relays(const NodeId& peer) {
  std::lock_guard g(relay_mu_);
  auto it = peer_relays_.find(peer);
  return it == peer_relays_.end() ? std::vector<RelayAddress>{} : it->second;
}

Reachability EndpointCore::reachability() {
  std::lock_guard g(relay_mu_);
  Reachability reach = reachability_;
  if (offered_relay_) reach.relays.insert(reach.relays.begin(), RelayAddress{id, *offered_relay_});
  if (reach.relays.size() > kMaxPeerRelays) reach.relays.resize(kMaxPeerRelays);
  return reach;
}

void EndpointCore::set_reachability(Reachability reach) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard g(relay_mu_);
    if (reachability_ == reach) return;
    reachability_ = std::move(reach);
    for (auto& [token, listener] : reachability_listeners_) listeners.push_back(listener);
  }
  for (auto& listener : listeners) listener();
}

void EndpointCore::offer_relay_at(std::optional<asio::ip::udp::endpoint> address) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard g(relay_mu_);
    if (offered_relay_ == address) return;
    offered_relay_ = std::move(address);
    for (auto& [token, listener] : reachability_listeners_) listeners.push_back(listener);
  }
  for (auto& listener : listeners) listener();
}

std::uint64_t EndpointCore::subscribe_reachability(std::function<void()> listener) {
  std::lock_guard g(relay_mu_);
  const std::uint64_t token = ++next_reachability_token_;
  reachability_listeners_[token] = std::move(listener);
  return token;
}

void EndpointCore::unsubscribe_reachability(std::uint64_t token) {
  std::lock_guard g(relay_mu_);
  reachability_listeners_.erase(token);
}

}  // namespace kalvreth::net::detail
