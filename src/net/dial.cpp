// Dialling a node by its id: the addresses the book and the discovery services
// know, tried until one completes a handshake or the connect bound runs out.
#include <algorithm>

#include "net/endpoint_core.hpp"

namespace kalvreth::net::detail {

// =====================================================================
// Dial

Dial::Dial(EndpointCore& ep, const NodeId& id, std::string alpn, PendingPtr<Connection> pending)
    : ep_(ep), id_(id), alpn_(std::move(alpn)), pending_(std::move(pending)), deadline_(ep.io()), requery_(ep.io()) {}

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
    // A discovery service that knows why it found nothing says so.
    std::string why;
    for (auto& service : d->ep_.discoveries())
      if (why.empty()) why = service->failure(d->id_);
    if (d->last_error_.empty()) {
      if (why.empty()) why = "no address answered";
      d->finish(Error{"could not reach node " + d->id_.to_string() + " within " + within + ": " + why});
    } else {
      d->finish(Error{"could not reach node " + d->id_.to_string() + " within " + within + ": " + d->last_error_});
    }
  });
  ask_discovery();
  try_new_addresses();
  if (!finished_ && attempts_.empty() && ep_.discoveries().empty()) {
    finish(Error{last_error_.empty() ? "no address known for node " + id_.to_string() : last_error_});
  }
}

void Dial::ask_discovery() {
  if (finished_) return;
  for (auto& d : ep_.discoveries()) d->resolve(id_);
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
  for (const auto& address : ep_.book->lookup(id_)) {
    if (std::find(tried_.begin(), tried_.end(), address) != tried_.end()) continue;
    tried_.push_back(address);
    auto conn = ep_.open_outgoing(id_, alpn_, address);
    if (!conn.ok()) {
      last_error_ = conn.error();
      continue;
    }
    auto c = conn.value();
    c->on_handshake = [weak = weak_from_this()](const std::shared_ptr<ConnCore>& done, const std::string& error) {
      if (auto d = weak.lock()) d->attempt_finished(done, error);
    };
    attempts_.push_back(c);
    c->flush();
  }
}

void Dial::attempt_finished(const std::shared_ptr<ConnCore>& conn, const std::string& error) {
  attempts_.erase(std::remove(attempts_.begin(), attempts_.end(), conn), attempts_.end());
  if (finished_) return;
  if (error.empty()) {
    finish(ep_.make_connection(conn));
    return;
  }
  last_error_ = error;
  if (attempts_.empty() && ep_.discoveries().empty()) finish(Error{last_error_});
}

void Dial::finish(Result<Connection> result) {
  if (finished_) return;
  auto self = shared_from_this();
  finished_ = true;
  deadline_.cancel();
  requery_.cancel();
  for (auto& a : std::exchange(attempts_, {})) {
    a->on_handshake = nullptr;
    a->close_by_app(0, "");
  }
  pending_->complete(std::move(result));
  ep_.dial_finished(this);
}

}  // namespace kalvreth::net::detail
