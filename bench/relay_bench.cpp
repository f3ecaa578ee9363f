// Forwarding speed of the relay server: pairs of registered clients on the
// loopback address send each other framed packets as fast as their
// connections take them, for a few seconds; printed are the datagrams and
// bytes forwarded per second, what was dropped and why, and beside them the
// relay table's own ceiling (its forwarding step alone, in memory, on one
// core) measured in the same run.
//
//   relay_bench [pairs] [seconds]        (default 4 pairs, 3 s)
//
// Run it inside a network namespace: scripts/netns-run.sh build/bench/relay_bench
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "net/relay_protocol.hpp"
#include "net/relay_server.hpp"
#include "net/relay_table.hpp"
#include "runtime/runtime.hpp"

using namespace kalvreth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kPacket = 1200;  // a full QUIC packet of a relayed connection

Result<std::shared_ptr<net::Endpoint>> bind_loopback() {
  net::EndpointOptions o(net::generate_secret_key().value());
  o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // Without local discovery an endpoint does not find the relay by itself; main enters the relay's
  // address in each client's address book.
  o.local_discovery.reset();
  return net::Endpoint::bind(std::move(o));
}

struct Client {
  std::shared_ptr<net::Endpoint> endpoint;
  net::Connection conn;
  net::Stream control;
  // Shared with the datagram callback, which holds its own reference, so the counter lives as long
  // as either of them needs it.
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
};

runtime::Task<Result<Unit>> register_at(Client* c, net::NodeId relay) {
  auto conn = co_await c->endpoint->connect(relay, std::string(net::relay::ALPN));
  if (!conn.ok()) co_return Error{conn.error()};
  c->conn = std::move(conn).value();
  auto received = c->received;
  // The counter is hooked up before Register is sent, so a datagram forwarded right after the
  // registration is already counted.
  c->conn.on_datagram([received](std::span<const std::uint8_t>) { received->fetch_add(1); });
  auto s = co_await c->conn.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  c->control = std::move(s).value();
  const std::string message = net::relay::encode(net::relay::Register{});
  if (auto w = co_await c->control.write_all(message); !w.ok()) co_return Error{w.error()};
  auto answer = co_await c->control.read(64);
  // Two cases end here: the read failed, or it succeeded but brought no data.
  if (!answer.ok() || !*answer) co_return Error{"no answer from the relay"};
  net::relay::MessageReader reader;
  reader.feed(**answer);
  auto m = reader.next();
  // The bytes must decode to a Registered message; a decoding error, no complete message or a
  // message of another type all fail the registration.
  if (!m.ok() || !*m || !std::holds_alternative<net::relay::Registered>(**m)) co_return Error{"not registered"};
  co_return Unit{};
}

// Sends to `to` whenever the connection takes a datagram, until `until`.
void send_until(net::Connection c, net::NodeId to, Clock::time_point until, std::atomic<std::uint64_t>* taken) {
  // The frame, with its destination inside, is built once and sent again and again, so the loop
  // measures sending and not framing.
  const Bytes datagram = net::relay::frame_packet(to, Bytes(kPacket, 0x5A));
  while (Clock::now() < until) {
    // Only datagrams the connection accepts are counted. After a refusal the thread sleeps 50
    // microseconds instead of spinning on a connection that takes nothing.
    if (c.send_datagram(datagram))
      taken->fetch_add(1);
    else
      std::this_thread::sleep_for(50us);
  }
}

// The table's forwarding step alone: datagrams a second on one core.
class CountingLink final : public net::detail::RelayLink {
 public:
  // The comma expression counts first and then yields true, so to the table this link accepts
  // everything. A plain integer is enough, as table_ceiling uses it from a single thread.
  bool send_datagram(std::span<const std::uint8_t>) override { return ++sent, true; }
  bool post(std::string) override { return true; }
  void close(const std::string&) override {}
  std::uint64_t sent = 0;
};

double table_ceiling() {
  net::RelayServerOptions o;
  // 2^40 bytes a second is room for roughly 900 million packets of 1200 bytes, so the rate limit
  // does not shape the result. The 64-bit type is needed, since a 32-bit int cannot be shifted by
  // 40.
  o.rate_bytes_per_second = std::uint64_t{1} << 40;
  net::detail::RelayTable table(o);
  const auto a = net::generate_secret_key().value().public_key();
  const auto b = net::generate_secret_key().value().public_key();
  auto la = std::make_shared<CountingLink>();
  auto lb = std::make_shared<CountingLink>();
  const auto ta = table.add(a, {}, la, Clock::now());
  (void)table.add(b, {}, lb, Clock::now());
  const Bytes datagram = net::relay::frame_packet(b, Bytes(kPacket, 1));
  const auto start = Clock::now();
  double seconds = 0;
  do {
    // The clock is read for each packet, so that cost is part of the ceiling. The end time is
    // checked only once per 4096 packets; the loop therefore overshoots one second a little, and
    // the division uses the real duration.
    for (int i = 0; i < 4096; ++i) table.forward(a, *ta, datagram, Clock::now());
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 1.0);
  // Counted is what reached b's link, not the calls made, so a packet the table drops does not
  // raise the figure.
  return static_cast<double>(lb->sent) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 4;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Measured before the runtime and the relay exist, so their threads do not compete with it for
  // the processor.
  const double ceiling = table_ceiling();

  runtime::Runtime rt(2, 1);
  auto relay = bind_loopback();
  if (!relay.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", relay.error().c_str());
    return 1;
  }
  net::RelayServerOptions options;
  options.rate_bytes_per_second = std::uint64_t{1} << 40;  // the forwarding path, not the limit
  auto server = net::RelayServer::create(options);
  server->serve(relay.value(), rt.executor());

  std::vector<Client> clients(2 * pairs);
  for (auto& c : clients) {
    auto e = bind_loopback();
    if (!e.ok()) {
      std::fprintf(stderr, "bind failed: %s\n", e.error().c_str());
      return 1;
    }
    c.endpoint = e.value();
    c.endpoint->address_book().add_manual(relay.value()->node_id(), relay.value()->local_address());
    // Clients register one after another, and all are done before the first sender starts, so
    // every destination has registered by then.
    auto r = rt.block_on(register_at(&c, relay.value()->node_id()));
    if (!r.ok()) {
      std::fprintf(stderr, "registration failed: %s\n", r.error().c_str());
      return 1;
    }
  }

  std::atomic<std::uint64_t> taken{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> senders;
  for (int i = 0; i < pairs; ++i) {
    // Traffic runs one way, from the even client to the odd one after it: 4 pairs make 8 clients,
    // sending 0 to 1, 2 to 3, 4 to 5 and 6 to 7.
    senders.emplace_back(send_until, clients[2 * i].conn, clients[2 * i + 1].endpoint->node_id(), until, &taken);
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(200ms);  // the last ones in flight
  // The 200 ms wait is part of the time: a 3 s run is divided by about 3.2 s, so 960,000 datagrams
  // taken print as 300,000/s.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::uint64_t received = 0;
  for (const auto& c : clients) received += c.received->load();
  const auto s = server->stats();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%d pairs for %d s, %zu-byte packets\n", pairs, seconds, kPacket);
  std::printf("sent %.0f datagrams/s; relay forwarded %.0f/s (%.1f MB/s); received %.0f/s\n", taken / elapsed,
              s.forwarded / elapsed, s.forwarded_bytes / elapsed / 1e6, received / elapsed);
  std::printf("dropped: unsent %llu, over rate %llu, unregistered %llu, oversize %llu, malformed %llu\n",
              static_cast<unsigned long long>(s.dropped_unsent), static_cast<unsigned long long>(s.dropped_over_rate),
              static_cast<unsigned long long>(s.dropped_unregistered),
              static_cast<unsigned long long>(s.dropped_oversize),
              static_cast<unsigned long long>(s.dropped_malformed));
  // With 960,000 forwarded in 3.2 s and a ceiling of 3,000,000/s this prints 10.0 %.
  std::printf("relay table alone, one core: %.0f datagrams/s; relay / table ceiling: %.1f %%\n", ceiling,
              100.0 * s.forwarded / elapsed / ceiling);
  // RUSAGE_SELF covers the whole process, so the peak includes the clients as well as the relay.
  // Linux gives ru_maxrss in KiB: 51,200 prints as 50.0 MiB.
  std::printf("peak resident memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
