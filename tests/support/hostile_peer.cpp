// The hostile peer: see hostile_peer.hpp.
#include "support/hostile_peer.hpp"

#include <asio/io_context.hpp>
#include <map>
#include <set>

namespace kalvreth::testing {

namespace {

using namespace std::chrono_literals;
using runtime::Task;

std::string numbered(std::string request, std::size_t i) {
  if (const auto at = request.find("{i}"); at != std::string::npos) request.replace(at, 3, std::to_string(i));
  return request;
}

net::EndpointOptions hostile_options(net::SecretKey key, const asio::ip::address& bind,
                                     std::chrono::milliseconds connect_timeout) {
  net::EndpointOptions o(std::move(key));
  o.bind_address = asio::ip::udp::endpoint(bind, 0);
  o.local_discovery.reset();
  o.connect_timeout = connect_timeout;
  return o;
}

struct Opened {
  std::optional<net::Connection> connection;
  std::vector<net::Stream> streams;
};

// Connects and sends one request per stream; stops opening once the node
// allows no further stream for a while.
Task<Opened> open_one(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id, std::string alpn,
                      std::vector<std::string> requests) {
  Opened out;
  auto connecting = endpoint->connect(id, alpn);
  auto connection = co_await std::move(connecting);
  if (!connection.ok()) co_return out;
  out.connection = connection.value();
  for (const auto& request : requests) {
    auto opening = runtime::with_timeout(connection->open_bi(), 2s);
    auto stream = co_await std::move(opening);
    if (!stream.ok()) break;
    auto writing = stream->write_all(request);
    if (!(co_await std::move(writing)).ok()) break;
    auto finishing = stream->finish();
    (void)co_await std::move(finishing);
    out.streams.push_back(std::move(stream).value());
  }
  co_return out;
}

Task<Result<std::string>> read_whole(net::Stream stream) {
  auto reading = stream.read_to_end(std::size_t{64} << 20);
  co_return co_await std::move(reading);
}

// The destination id of a long-header packet (QUIC v1 layout), as text.
std::optional<std::string> long_header_dcid(const std::string& d) {
  if (d.size() < 7 || (static_cast<unsigned char>(d[0]) & 0x80) == 0) return std::nullopt;
  const std::size_t length = static_cast<unsigned char>(d[5]);
  if (d.size() < 6 + length) return std::nullopt;
  return d.substr(6, length);
}

bool is_initial(const std::string& d) {
  // Long header, fixed bit, packet type 0 (Initial).
  return d.size() >= 1200 && (static_cast<unsigned char>(d[0]) & 0xF0) == 0xC0;
}

bool is_retry(const std::string& d) {
  return !d.empty() && (static_cast<unsigned char>(d[0]) & 0xF0) == 0xF0;
}

}  // namespace

// ---- unread streams

Result<std::unique_ptr<UnreadStreams>> UnreadStreams::open(runtime::Runtime& rt, const Target& target,
                                                           UnreadStreamsPlan plan) {
  if (plan.requests.empty()) return Error{"no requests to send"};
  std::unique_ptr<UnreadStreams> self(new UnreadStreams(rt));
  std::shared_ptr<net::Endpoint> shared;
  if (plan.key) {
    auto bound = net::Endpoint::bind(hostile_options(*plan.key, plan.bind, plan.connect_timeout));
    if (!bound.ok()) return Error{bound.error()};
    shared = bound.value();
    shared->address_book().add_manual(target.id, target.address);
    self->endpoints_.push_back(shared);
  }
  std::size_t number = 0;
  for (std::size_t c = 0; c < plan.connections; ++c) {
    auto endpoint = shared;
    if (!endpoint) {
      auto key = net::generate_secret_key();
      if (!key.ok()) return Error{key.error()};
      auto bound = net::Endpoint::bind(hostile_options(key.value(), plan.bind, plan.connect_timeout));
      if (!bound.ok()) return Error{bound.error()};
      endpoint = bound.value();
      endpoint->address_book().add_manual(target.id, target.address);
      self->endpoints_.push_back(endpoint);
    }
    std::vector<std::string> requests;
    for (std::size_t s = 0; s < plan.streams_per_connection; ++s, ++number) {
      requests.push_back(numbered(plan.requests[number % plan.requests.size()], number));
    }
    auto opened = rt.block_on(open_one(endpoint, target.id, plan.alpn, std::move(requests)));
    if (!opened.connection) {
      ++self->failed_connects_;
      continue;
    }
    self->connections_.push_back(*opened.connection);
    for (auto& s : opened.streams) self->streams_.push_back(std::move(s));
  }
  if (self->connections_.empty()) return Error{"no connection to the node could be made"};
  return self;
}

UnreadStreams::~UnreadStreams() {
  close();
}

UnreadStreams::Outcomes UnreadStreams::read_outcomes(std::chrono::milliseconds per_stream) {
  Outcomes out;
  for (auto& stream : streams_) {
    auto reply = rt_.block_on(runtime::with_timeout(read_whole(stream), per_stream));
    if (reply.ok()) {
      ++out.complete;
      out.bytes += reply->size();
    } else if (reply.error().starts_with("stream reset by peer")) {
      ++out.reset;
    } else {
      ++out.pending;
    }
  }
  return out;
}

void UnreadStreams::close() {
  streams_.clear();
  for (auto& c : connections_) c.close();
  connections_.clear();
  for (auto& e : endpoints_) e->close();
  endpoints_.clear();
}

// ---- captured Initials

Result<std::vector<std::string>> capture_initials(runtime::Runtime& rt, std::size_t count, const std::string& alpn) {
  asio::io_context io;
  asio::ip::udp::socket trap(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  trap.non_blocking(true);
  auto key = net::generate_secret_key();
  if (!key.ok()) return Error{key.error()};
  auto bound = net::Endpoint::bind(hostile_options(key.value(), asio::ip::make_address("127.0.0.1"), 3s));
  if (!bound.ok()) return Error{bound.error()};
  auto client = bound.value();
  // Every attempt dials an id of its own whose address is the trap.
  for (std::size_t i = 0; i < count; ++i) {
    auto id = net::generate_secret_key();
    if (!id.ok()) return Error{id.error()};
    client->address_book().add_manual(id->public_key(), trap.local_endpoint());
    rt.spawn([](std::shared_ptr<net::Endpoint> e, net::NodeId dialled, std::string a) -> Task<void> {
      auto connecting = e->connect(dialled, std::move(a));
      (void)co_await std::move(connecting);
    }(client, id->public_key(), alpn));
  }
  std::vector<std::string> initials;
  std::set<std::string> seen;
  std::vector<char> buf(65536);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (initials.size() < count && std::chrono::steady_clock::now() < until) {
    asio::error_code ec;
    asio::ip::udp::endpoint from;
    const std::size_t n = trap.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    std::string d(buf.data(), n);
    const auto dcid = long_header_dcid(d);
    if (!is_initial(d) || !dcid || !seen.insert(*dcid).second) continue;
    initials.push_back(std::move(d));
  }
  client->close();
  if (initials.size() < count) {
    return Error{"caught " + std::to_string(initials.size()) + " of " + std::to_string(count) + " Initials"};
  }
  return initials;
}

// ---- replaying them

struct InitialReplay::Sockets {
  asio::io_context io;
  std::vector<asio::ip::udp::socket> all;
};

InitialReplay::InitialReplay(std::vector<std::string> initials, const std::vector<asio::ip::address>& sources,
                             std::size_t ports_per_source)
    : initials_(std::move(initials)), sockets_(std::make_unique<Sockets>()) {
  for (const auto& address : sources) {
    for (std::size_t i = 0; i < ports_per_source; ++i) {
      asio::ip::udp::socket s(sockets_->io, asio::ip::udp::endpoint(address, 0));
      s.non_blocking(true);
      sockets_->all.push_back(std::move(s));
    }
  }
  if (sockets_->all.empty()) throw std::runtime_error("InitialReplay needs at least one source");
}

InitialReplay::~InitialReplay() {
  stop();
}

void InitialReplay::send_round(const asio::ip::udp::endpoint& target) {
  std::lock_guard g(mu_);
  for (const auto& d : initials_) {
    auto& s = sockets_->all[next_socket_++ % sockets_->all.size()];
    asio::error_code ec;
    s.send_to(asio::buffer(d), target, 0, ec);
    if (!ec) ++sent_;
  }
  drain();
}

void InitialReplay::drain() {
  std::vector<char> buf(65536);
  for (auto& s : sockets_->all) {
    for (;;) {
      asio::error_code ec;
      asio::ip::udp::endpoint from;
      const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      ++answers_;
      if (is_retry(std::string(buf.data(), std::min<std::size_t>(n, 1)))) ++retries_;
    }
  }
}

void InitialReplay::start(const asio::ip::udp::endpoint& target, std::chrono::milliseconds interval) {
  stop();
  stop_ = false;
  thread_ = std::thread([this, target, interval] {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next) {
        send_round(target);
        next += interval;
      }
      {
        std::lock_guard g(mu_);
        drain();
      }
      std::this_thread::sleep_for(5ms);
    }
  });
}

void InitialReplay::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<asio::ip::address> loopback_sources(std::size_t count, unsigned third) {
  std::vector<asio::ip::address> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto host = static_cast<unsigned char>(1 + i % 250);
    const auto second = static_cast<unsigned char>(i / 250);
    out.push_back(asio::ip::address_v4({127, second, static_cast<unsigned char>(third), host}));
  }
  return out;
}

}  // namespace kalvreth::testing
