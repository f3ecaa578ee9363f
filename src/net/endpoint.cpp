// The public face of the endpoint: see endpoint.hpp; the work happens in
// endpoint_core.cpp.
#include "net/endpoint.hpp"

#include "net/endpoint_core.hpp"

namespace kalvreth::net {

namespace {

using detail::EndpointCore;
using detail::PendingPtr;
using detail::run_on_io;

// Both helpers take their arguments by value, so the coroutine frame owns a share of the core and
// copies of the id and protocol. The call can then wait on after the caller's arguments, or the
// Endpoint itself, are gone.
runtime::Task<Result<Connection>> connect_on(std::shared_ptr<EndpointCore> core, NodeId id, std::string alpn) {
  auto start = [core, id, alpn](const PendingPtr<Connection>& p) { core->dial(id, alpn, p); };
  Result<Connection> result = co_await run_on_io<Connection>(core, std::move(start));
  co_return result;
}

runtime::Task<Result<Connection>> accept_on(std::shared_ptr<EndpointCore> core) {
  // This runs on the I/O thread, where EndpointCore::accept completes the pending result at once
  // from its queue or parks it until a connection comes in.
  auto start = [core](const PendingPtr<Connection>& p) { core->accept(p); };
  Result<Connection> result = co_await run_on_io<Connection>(core, std::move(start));
  co_return result;
}

}  // namespace

Result<RelayAddress> parse_relay_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return Error{"relay " + std::string(text) + ": expected <node id>@<ip>:<port>"};
  auto id = parse_node_id(text.substr(0, at));
  if (!id.ok()) return Error{"relay " + std::string(text) + ": " + id.error()};
  const std::string_view hostport = text.substr(at + 1);
  const auto colon = hostport.rfind(':');
  // An empty port gets the format error here; the loop below would leave it at 0 and call it a bad
  // port.
  if (colon == std::string_view::npos || colon + 1 == hostport.size()) {
    return Error{"relay " + std::string(text) + ": expected <node id>@<ip>:<port>"};
  }
  asio::error_code ec;
  // Only dotted IPv4 passes, so a host name or a bracketed IPv6 address ends here.
  const auto ip = asio::ip::make_address_v4(std::string(hostport.substr(0, colon)), ec);
  if (ec) return Error{"relay " + std::string(text) + ": not an IPv4 address"};
  unsigned long port = 0;
  // The bound is tested before each multiplication, so a long run of digits stops early instead of
  // wrapping round to a valid port. "99999999" fails at its sixth digit, while "70000" passes the
  // loop and is caught by the check after it. Leading zeros are accepted: "0080" gives 80.
  for (const char c : hostport.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return Error{"relay " + std::string(text) + ": bad port"};
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535) return Error{"relay " + std::string(text) + ": bad port"};
  return RelayAddress{id.value(), asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(port))};
}

std::string to_string(const RelayAddress& relay) {
  return relay.id.to_string() + "@" + relay.address.address().to_string() + ":" +
         std::to_string(relay.address.port());
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(EndpointOptions options) {
  auto core = EndpointCore::create(std::move(options));
  if (!core.ok()) return std::move(core).take_error();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core).value()));
}

// The I/O thread holds its own share of the core, so dropping core_ alone would stop nothing.
// After an explicit close() this second call returns at once.
Endpoint::~Endpoint() {
  close();
}

const NodeId& Endpoint::node_id() const {
  return core_->id;
}

asio::ip::udp::endpoint Endpoint::local_address() const {
  // Set by create before the I/O thread starts, so it is read without a lock.
  return core_->local;
}

void Endpoint::set_protocols(std::vector<std::string> alpns) {
  core_->set_protocols(std::move(alpns));
}

// Not a coroutine itself: the id is copied before this returns, so the caller's reference need not
// outlive the call.
runtime::Task<Result<Connection>> Endpoint::connect(const NodeId& id, std::string alpn) {
  return connect_on(core_, id, std::move(alpn));
}

runtime::Task<Result<Connection>> Endpoint::accept() {
  return accept_on(core_);
}

AddressBook& Endpoint::address_book() {
  return *core_->book;
}

void Endpoint::add_discovery(std::shared_ptr<Discovery> service) {
  core_->add_discovery(std::move(service));
}

void Endpoint::set_peer_relays(const NodeId& id, std::vector<RelayAddress> relays) {
  core_->set_peer_relays(id, std::move(relays));
}

void Endpoint::offer_relay_at(std::optional<asio::ip::udp::endpoint> address) {
  core_->offer_relay_at(std::move(address));
}

Reachability Endpoint::reachability() const {
  return core_->reachability();
}

std::uint64_t Endpoint::subscribe_reachability(std::function<void()> listener) {
  return core_->subscribe_reachability(std::move(listener));
}

void Endpoint::unsubscribe_reachability(std::uint64_t token) {
  core_->unsubscribe_reachability(token);
}

NetworkStats Endpoint::stats() const {
  // Each counter is loaded separately while the I/O thread keeps counting, so the figures need not
  // belong to one moment.
  NetworkStats s;
  s.bytes_sent = core_->bytes_sent.load();
  s.bytes_received = core_->bytes_received.load();
  s.send_buffered = core_->send_buffered_now.load();
  s.send_buffered_peak = core_->send_buffered_peak.load();
  s.streams_given_up = core_->streams_given_up.load();
  s.handshakes = core_->handshakes_now.load();
  s.handshakes_peak = core_->handshakes_peak.load();
  s.retries_sent = core_->retries_sent.load();
  s.relay_calls = core_->relay_client().calls_received.load();
  s.punches_sent = core_->relay_client().punches_sent.load();
  return s;
}

void Endpoint::close() {
  core_->shutdown();
}

}  // namespace kalvreth::net
