// The relay's table of registered clients: see relay_table.hpp.
#include "net/relay_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kalvreth::net::detail {

namespace {

// A burst allowance of zero means an eighth of a second's worth of the rate,
// and never less than a few full datagrams, or a client at a low rate could
// not send one QUIC flight.
double burst_for(const RelayServerOptions& o) {
  if (o.burst_bytes > 0) return static_cast<double>(o.burst_bytes);
  return std::max(static_cast<double>(o.rate_bytes_per_second) / 8.0, 4.0 * relay::kMaxDatagram);
}

}  // namespace

RelayTable::RelayTable(const RelayServerOptions& options)
    : rate_(static_cast<double>(options.rate_bytes_per_second)),
      burst_(burst_for(options)),
      calls_per_minute_(static_cast<double>(options.calls_per_minute)),
      max_clients_(options.max_clients),
      idle_timeout_(options.idle_timeout) {}

RelayTable::Client* RelayTable::current(const NodeId& id, std::uint64_t ticket) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.ticket != ticket) return nullptr;
  return &it->second;
}

std::optional<std::uint64_t> RelayTable::add(const NodeId& id, const asio::ip::udp::endpoint& observed,
                                             std::shared_ptr<RelayLink> link, Clock::time_point now) {
  std::shared_ptr<RelayLink> displaced;
  std::uint64_t ticket = 0;
  {
    std::lock_guard g(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end() && clients_.size() >= max_clients_) return std::nullopt;
    ticket = ++next_ticket_;
    Client client(ticket, observed, std::move(link), rate_, burst_, calls_per_minute_, now);
    if (it != clients_.end()) {
      displaced = std::move(it->second.link);
      // The newer connection inherits what the older one had used up, so
      // that reconnecting does not refill a client's allowances.
      client.bytes = it->second.bytes;
      client.calls = it->second.calls;
      client.notices = it->second.notices;
      it->second = std::move(client);
      ++stats_.replaced;
    } else {
      clients_.emplace(id, std::move(client));
    }
    ++stats_.registrations;
  }
  // Outside the lock: the link's owner may call back into the table.
  if (displaced) displaced->close("replaced by a newer registration");
  return ticket;
}

void RelayTable::remove(const NodeId& id, std::uint64_t ticket) {
  // Declared before the lock, so released after it: the link's last owner
  // may be this call, and its destruction ends a connection.
  std::shared_ptr<RelayLink> gone;
  std::lock_guard g(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.ticket != ticket) return;
  gone = std::move(it->second.link);
  clients_.erase(it);
}

void RelayTable::forward(const NodeId& from, std::uint64_t ticket, std::span<const std::uint8_t> datagram,
                         Clock::time_point now) {
  std::lock_guard g(mu_);
  if (datagram.size() > relay::kMaxDatagram) {
    ++stats_.dropped_oversize;
    return;
  }
  const auto framed = relay::unframe_packet(datagram);
  if (!framed) {
    ++stats_.dropped_malformed;
    return;
  }
  Client* sender = current(from, ticket);
  if (!sender) {
    // A replaced connection still sending: its successor speaks for the id.
    ++stats_.dropped_unregistered;
    return;
  }
  sender->last_activity = now;
  // Charged before the destination is looked up: probing for ids costs the
  // same as sending to them.
  if (!sender->bytes.take(static_cast<double>(datagram.size()), now)) {
    ++stats_.dropped_over_rate;
    return;
  }
  auto dest = clients_.find(framed->id);
  if (dest == clients_.end()) {
    ++stats_.dropped_unregistered;
    if (sender->notices.take(1, now) &&
        sender->link->post(relay::encode(relay::CallFailed{framed->id, "not registered"}))) {
      ++stats_.unregistered_notices;
    }
    return;
  }
  // Same size as what came in: the source id takes the destination's place.
  std::array<std::uint8_t, relay::kMaxDatagram> out;
  std::memcpy(out.data(), from.bytes().data(), relay::kIdSize);
  std::memcpy(out.data() + relay::kIdSize, framed->packet.data(), framed->packet.size());
  if (!dest->second.link->send_datagram(std::span(out.data(), datagram.size()))) {
    ++stats_.dropped_unsent;
    return;
  }
  ++stats_.forwarded;
  stats_.forwarded_bytes += datagram.size();
}

void RelayTable::call(const NodeId& from, std::uint64_t ticket, const relay::Call& call, Clock::time_point now) {
  std::lock_guard g(mu_);
  Client* caller = current(from, ticket);
  if (!caller) return;
  caller->last_activity = now;
  const auto fail = [&](std::string_view reason) {
    // Lost when the caller's own queue is full: it reads nothing, then.
    (void)caller->link->post(relay::encode(relay::CallFailed{call.target, std::string(reason)}));
  };
  // Every call counts, answered or not, so that probing which ids are
  // registered here is as slow as calling them.
  if (!caller->calls.take(1, now)) {
    ++stats_.calls_rate_limited;
    fail("rate limited");
    return;
  }
  auto target = clients_.find(call.target);
  if (target == clients_.end()) {
    ++stats_.calls_not_registered;
    fail("not registered");
    return;
  }
  relay::Incoming incoming{from, caller->observed, {}};
  for (const auto& candidate : call.candidates)
    if (relay::is_dialable(candidate)) incoming.candidates.push_back(candidate);
  if (!target->second.link->post(relay::encode(incoming))) {
    // The target takes no more calls for now (it reads too slowly).
    ++stats_.calls_rate_limited;
    fail("rate limited");
    return;
  }
  ++stats_.calls_delivered;
}

void RelayTable::touch(const NodeId& from, std::uint64_t ticket, Clock::time_point now) {
  std::lock_guard g(mu_);
  if (Client* c = current(from, ticket)) c->last_activity = now;
}

RelayTable::Liveness RelayTable::liveness(const NodeId& id, std::uint64_t ticket, Clock::time_point now) {
  std::lock_guard g(mu_);
  Client* c = current(id, ticket);
  if (!c) return Liveness::gone;
  if (now - c->last_activity < idle_timeout_) return Liveness::active;
  ++stats_.idle_dropped;
  return Liveness::idle;
}

void RelayTable::count_refused(std::string_view reason) {
  std::lock_guard g(mu_);
  if (reason == relay::kFull)
    ++stats_.refused_full;
  else
    ++stats_.refused_not_allowed;
}

void RelayTable::count_unregistered_closed() {
  std::lock_guard g(mu_);
  ++stats_.unregistered_closed;
}

RelayStats RelayTable::stats() const {
  std::lock_guard g(mu_);
  RelayStats s = stats_;
  s.registered = clients_.size();
  return s;
}

}  // namespace kalvreth::net::detail
