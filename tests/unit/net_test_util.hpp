// Shared pieces of the transport tests: endpoints on the loopback address,
// an echo protocol, and a UDP relay that can duplicate, mangle or swallow
// datagrams between two endpoints. Every test runs inside a private network
// namespace (scripts/netns-run.sh), so nothing leaves the machine.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.hpp"
#include "net/router.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth::net::testing {

using namespace std::chrono_literals;
using runtime::Task;

inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Polls `done` until it holds or `limit` has passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline EndpointOptions loopback_options(std::optional<SecretKey> key = std::nullopt) {
  EndpointOptions o(key ? *key : generate_secret_key().value());
  o.bind_address = asio::ip::udp::endpoint(kLoopback, 0);
  o.local_discovery.reset();
  o.connect_timeout = 2s;
  return o;
}

inline std::shared_ptr<Endpoint> bind_or_die(EndpointOptions o) {
  auto e = Endpoint::bind(std::move(o));
  if (!e.ok()) throw std::runtime_error("bind: " + e.error());
  return e.value();
}

// Echo: every stream gets back exactly what it carried, then the end.
inline Task<void> echo_stream(Stream s) {
  auto data = co_await s.read_to_end(64 << 20);
  if (!data.ok()) co_return;
  if (!(co_await s.write_all(data.value())).ok()) co_return;
  (void)co_await s.finish();
  (void)co_await s.stopped();
}

inline Task<void> echo_connection(Connection c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s.ok()) co_return;
    asio::co_spawn(ex, echo_stream(std::move(s).value()), asio::detached);
  }
}

inline Router::Handler echo_handler() {
  return [](Connection c) { return echo_connection(std::move(c)); };
}

// Connects, sends `payload` on one stream and returns what came back.
inline Task<Result<std::string>> echo_once(std::shared_ptr<Endpoint> client, NodeId id, std::string alpn,
                                           std::string payload) {
  auto conn = co_await client->connect(id, alpn);
  if (!conn.ok()) co_return Error{conn.error()};
  auto s = co_await conn->open_bi();
  if (!s.ok()) co_return Error{s.error()};
  if (auto w = co_await s->write_all(payload); !w.ok()) co_return Error{w.error()};
  if (auto f = co_await s->finish(); !f.ok()) co_return Error{f.error()};
  auto back = co_await s->read_to_end(64 << 20);
  co_return back;
}

// A UDP relay between a client and one server address: the client talks to
// the relay's port as if it were the server. `mangle` decides what becomes of
// each client datagram (return the datagrams to forward instead); `cut` drops
// everything in both directions, as if the peer had vanished.
class Relay {
 public:
  using Mangle = std::function<std::vector<std::string>(const std::string&)>;

  Relay(asio::ip::udp::endpoint server, Mangle mangle = {})
      : server_(server), mangle_(std::move(mangle)), front_(io_, {kLoopback, 0}), back_(io_, {kLoopback, 0}) {
    front_.non_blocking(true);
    back_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }
  void cut() { cut_ = true; }
  void restore() { cut_ = false; }
  // Loses this share of the packets, at random, in both directions.
  void lose(unsigned percent) { lose_percent_ = percent; }
  std::size_t forwarded() const { return forwarded_; }

 private:
  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      bool idle = true;
      asio::error_code ec;
      asio::ip::udp::endpoint from;
      std::size_t n = front_.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        idle = false;
        client_ = from;
        if (!cut_ && !lost()) {
          std::string d(buf.data(), n);
          std::vector<std::string> out = mangle_ ? mangle_(d) : std::vector<std::string>{d};
          for (const auto& x : out) back_.send_to(asio::buffer(x), server_, 0, ec);
          ++forwarded_;
        }
      }
      n = back_.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        idle = false;
        if (!cut_ && !lost() && client_.port() != 0) front_.send_to(asio::buffer(buf.data(), n), client_, 0, ec);
      }
      if (idle) std::this_thread::sleep_for(200us);
    }
  }

  bool lost() { return lose_percent_ > 0 && random_() % 100 < lose_percent_; }

  asio::ip::udp::endpoint server_;
  Mangle mangle_;
  std::atomic<unsigned> lose_percent_{0};
  std::minstd_rand random_{20261218};
  asio::io_context io_;
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  asio::ip::udp::endpoint client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<std::size_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace kalvreth::net::testing
