// Dialling a node by its id: the addresses the book and the discovery services
// know, tried until one completes a handshake or the connect bound runs out.
#include <algorithm>

#include "net/endpoint_core.hpp"

namespace kalvreth::net::detail {

// =====================================================================
// Dial

Dial::Dial(EndpointCore& ep, const NodeId& id, std::string alpn, PendingPtr<Connection> pending)
    : ep_(ep),
      id_(id),
      alpn_(std::move(alpn)),
      pending_(std::move(pending)),
      deadline_(ep.io()),
      requery_(ep.io()),
      hold_(ep.io()),
      started_(Clock::now()) {}

void Dial::start() {
  pending_->on_cancel([weak = weak_from_this()] {
    if (auto d = weak.lock()) d->finish(Error{"cancelled"});
  });
  deadline_.expires_after(ep_.options.connect_timeout);
  deadline_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    auto d = weak.lock();
    if (!d) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->ep_.options.connect_timeout).count();
    const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    // The last thing that failed: a discovery service that knows why it
    // found nothing says so (when no path was even tried); else no path,
    // direct or relayed, answered.
    std::string why;
    if (d->tried_.empty()) {
      for (auto& service : d->ep_.discoveries())
        if (why.empty()) why = service->failure(d->id_);
    }
    if (d->last_error_.empty()) {
      if (why.empty()) why = "no path answered";
      d->finish(Error{"could not reach node " + d->id_.to_string() + " within " + within + ": " + why});
    } else {
      d->finish(Error{"could not reach node " + d->id_.to_string() + " within " + within + ": " + d->last_error_});
    }
  });
  ask_discovery();
  try_new_addresses();
  // A peer reached directly a short while ago is given a head start over
  // its relays (they join at the first re-query, a second later).
  if (!ep_.knows_direct_path(id_)) try_relays();
  if (!finished_ && nothing_left()) {
    finish(Error{last_error_.empty() ? "no address known for node " + id_.to_string() : last_error_});
  }
}

bool Dial::nothing_left() const {
  return attempts_.empty() && relays_pending_ == 0 && ep_.discoveries().empty();
}

void Dial::ask_discovery() {
  if (finished_) return;
  for (auto& d : ep_.discoveries()) d->resolve(id_);
  // A record or our own relay registration that arrived since.
  try_relays();
  requery_.expires_after(std::chrono::seconds(1));
  requery_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto d = weak.lock()) d->ask_discovery();
  });
}

void Dial::addresses_changed() {
  try_new_addresses();
}

void Dial::try_new_addresses() {
  if (finished_) return;
  for (const auto& address : ep_.book->lookup(id_)) start_attempt(address);
}

void Dial::start_attempt(const asio::ip::udp::endpoint& address) {
  if (std::find(tried_.begin(), tried_.end(), address) != tried_.end()) return;
  tried_.push_back(address);
  auto conn = ep_.open_outgoing(id_, alpn_, address);
  if (!conn.ok()) {
    last_error_ = conn.error();
    return;
  }
  auto c = conn.value();
  c->on_handshake = [weak = weak_from_this()](const std::shared_ptr<ConnCore>& done, const std::string& error) {
    if (auto d = weak.lock()) d->attempt_finished(done, error);
  };
  attempts_.push_back(c);
  c->flush();
}

void Dial::punched_from(const asio::ip::udp::endpoint& from) {
  constexpr std::size_t kMaxPunchedAddresses = 4;
  if (finished_ || is_virtual_address(from)) return;
  if (std::find(punched_.begin(), punched_.end(), from) != punched_.end()) return;
  if (punched_.size() >= kMaxPunchedAddresses) return;
  punched_.push_back(from);
  // A fresh handshake even to an address tried already: the hole is open
  // now, and the first attempt's Initial may have been dropped before it
  // (its retransmission would come only a second or more later).
  tried_.erase(std::remove(tried_.begin(), tried_.end(), from), tried_.end());
  start_attempt(from);
}

void Dial::try_relays() {
  // A relay itself is always dialled directly.
  if (finished_ || alpn_ == relay::ALPN) return;
  std::vector<RelayAddress> relays = ep_.peer_relays(id_);
  if (auto ours = ep_.relay_client().primary()) {
    relays.push_back(*ours);
  } else if (!ep_.relay_client().last_failure().empty() && last_error_.empty()) {
    // Named when nothing else fails later.
    last_error_ = "relay unreachable: " + ep_.relay_client().last_failure();
  }
  for (const auto& r : relays) {
    if (r.id == id_ || r.id == ep_.id) continue;
    if (std::find(relays_tried_.begin(), relays_tried_.end(), r.id) != relays_tried_.end()) continue;
    relays_tried_.push_back(r.id);
    ++relays_pending_;
    ep_.relay_client().reach(
        r, id_,
        [weak = weak_from_this()](Result<asio::ip::udp::endpoint> path) {
          if (auto d = weak.lock()) d->relay_reached(std::move(path));
        },
        [weak = weak_from_this(), r](const std::string& reason) {
          if (auto d = weak.lock()) d->relay_refused(r, reason);
        });
  }
}

void Dial::relay_refused(const RelayAddress& relay, const std::string& reason) {
  if (finished_) return;
  // The relay has nobody under that id: its path cannot answer, so an
  // offline friend costs one round trip to the relay instead of the bound.
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
    if (!ep_.relay_client().leads_through((*it)->remote_address, relay.id)) continue;
    auto attempt = *it;
    attempts_.erase(it);
    attempt->on_handshake = nullptr;
    attempt->close_by_app(0, "");
    break;
  }
  last_error_ = "relay " + to_string(relay) + ": " + reason;
  if (nothing_left()) finish(Error{last_error_});
}

void Dial::relay_reached(Result<asio::ip::udp::endpoint> path) {
  if (relays_pending_ > 0) --relays_pending_;
  if (finished_) return;
  if (path.ok()) {
    start_attempt(path.value());
  } else {
    last_error_ = path.error();
  }
  if (!finished_ && nothing_left()) finish(Error{last_error_});
}

bool Dial::direct_attempts_running() const {
  return std::any_of(attempts_.begin(), attempts_.end(),
                     [](const std::shared_ptr<ConnCore>& a) { return !is_virtual_address(a->remote_address); });
}

void Dial::attempt_finished(const std::shared_ptr<ConnCore>& conn, const std::string& error) {
  attempts_.erase(std::remove(attempts_.begin(), attempts_.end(), conn), attempts_.end());
  if (finished_) return;
  if (error.empty()) {
    const bool relayed = is_virtual_address(conn->remote_address);
    if (!relayed && held_relayed_) {
      // The direct path won after all: the relayed one is not needed.
      std::exchange(held_relayed_, nullptr)->close_by_app(0, "");
    }
    // A relayed handshake that completes while direct ones still try waits
    // a moment for them: the peer's punches (over a second after our call)
    // and our first retransmission (about a second in) may yet open the
    // direct path, and a connection stays on the path it started on.
    const auto waited = Clock::now() - started_;
    if (relayed && !held_relayed_ && direct_attempts_running() && waited < kRelayedHold) {
      held_relayed_ = conn;
      hold_.expires_after(kRelayedHold - waited);
      hold_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        auto d = weak.lock();
        if (ec || !d || d->finished_ || !d->held_relayed_) return;
        d->finish(d->ep_.make_connection(std::exchange(d->held_relayed_, nullptr)));
      });
      return;
    }
    if (relayed && held_relayed_) {
      conn->close_by_app(0, "");  // one relayed connection is enough
      return;
    }
    finish(ep_.make_connection(conn));
    return;
  }
  last_error_ = error;
  // The direct attempts are over: the relayed connection that waited for
  // them is the one.
  if (held_relayed_ && !direct_attempts_running()) {
    finish(ep_.make_connection(std::exchange(held_relayed_, nullptr)));
    return;
  }
  if (nothing_left()) finish(Error{last_error_});
}

void Dial::finish(Result<Connection> result) {
  if (finished_) return;
  auto self = shared_from_this();
  finished_ = true;
  deadline_.cancel();
  requery_.cancel();
  hold_.cancel();
  if (held_relayed_) {
    // The bound ran out or the dial was cancelled while a relayed
    // connection waited: it is the answer unless something else is.
    auto held = std::exchange(held_relayed_, nullptr);
    if (!result.ok() && result.error() != "cancelled" && result.error() != "endpoint closed") {
      result = ep_.make_connection(held);
    } else {
      held->close_by_app(0, "");
    }
  }
  // A connection that went through a relay leaves its direct attempts
  // running: the call made the peer's router open, and a direct handshake
  // that completes now (within its own time-out) shows the path that the
  // next connects to this peer try first. Every other attempt ends here.
  const bool relayed = result.ok() && result->is_relayed();
  if (relayed) ep_.relayed_dial_ended(id_, alpn_);
  for (auto& a : std::exchange(attempts_, {})) {
    if (relayed && !is_virtual_address(a->remote_address)) {
      ep_.keep_as_probe(id_, a);
      continue;
    }
    a->on_handshake = nullptr;
    a->close_by_app(0, "");
  }
  if (result.ok() && !relayed) ep_.direct_path_found(id_, result->remote_address());
  pending_->complete(std::move(result));
  ep_.dial_finished(this);
}

}  // namespace kalvreth::net::detail
