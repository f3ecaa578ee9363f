// The relay server between real endpoints on the loopback address: clients
// register under the id their certificate proves and learn their observed
// address, the allow list and the client limit refuse others (also a flood
// of fresh keys), connections that never register are closed, a newer
// registration replaces an older one, calls reach their target with the
// caller's proven id within a per-minute bound, quiet clients are dropped,
// and packets are forwarded between registered clients within each sender's
// rate while datagrams for strangers and oversize ones are dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>

#include "net/relay_protocol.hpp"
#include "net/relay_server.hpp"
#include "net_test_util.hpp"

namespace kalvreth::net {
namespace {

using namespace testing;  // the net test helpers
using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;

Task<Result<relay::Message>> read_message(Stream stream, std::shared_ptr<relay::MessageReader> reader) {
  for (;;) {
    auto m = reader->next();
    if (!m.ok()) co_return Error{m.error()};
    if (*m) co_return std::move(**m);
    auto bytes = co_await stream.read(4096);
    if (!bytes.ok()) co_return Error{bytes.error()};
    if (!*bytes) co_return Error{"end of stream"};
    reader->feed(**bytes);
  }
}

// A relay client as a node would be one: its endpoint, its connection to
// the relay, the control stream, and the datagrams that reached it.
struct Client {
  std::shared_ptr<Endpoint> endpoint;
  Connection conn;
  Stream control;
  std::shared_ptr<relay::MessageReader> reader = std::make_shared<relay::MessageReader>();
  // The relay's answer to the registration.
  std::optional<relay::Message> answer;

  struct Received {
    std::mutex mu;
    std::vector<Bytes> datagrams;
  };
  std::shared_ptr<Received> received = std::make_shared<Received>();

  NodeId id() const { return endpoint->node_id(); }
  bool registered() const { return answer && std::holds_alternative<relay::Registered>(*answer); }
  std::vector<Bytes> datagrams() const {
    std::lock_guard g(received->mu);
    return received->datagrams;
  }
};

Task<Result<Unit>> connect_and_register(Client* c, NodeId relay_id, bool send_register) {
  auto conn = co_await c->endpoint->connect(relay_id, std::string(relay::ALPN));
  if (!conn.ok()) co_return Error{conn.error()};
  c->conn = std::move(conn).value();
  auto received = c->received;
  c->conn.on_datagram([received](std::span<const std::uint8_t> d) {
    std::lock_guard g(received->mu);
    received->datagrams.emplace_back(d.begin(), d.end());
  });
  auto s = co_await c->conn.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  c->control = std::move(s).value();
  if (!send_register) co_return Unit{};
  const std::string message = relay::encode(relay::Register{});
  if (auto w = co_await c->control.write_all(message); !w.ok()) co_return Error{w.error()};
  auto answer = co_await read_message(c->control, c->reader);
  if (!answer.ok()) co_return Error{answer.error()};
  c->answer = std::move(answer).value();
  co_return Unit{};
}

Task<Result<Unit>> send_message(Stream s, std::string message) {
  co_return co_await s.write_all(message);
}

class Relay : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 1};
  std::shared_ptr<RelayServer> server;
  std::shared_ptr<Endpoint> relay_endpoint;

  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }

  void start(RelayServerOptions options, EndpointOptions endpoint_options = loopback_options()) {
    relay_endpoint = bind_or_die(std::move(endpoint_options));
    server = RelayServer::create(std::move(options));
    server->serve(relay_endpoint, rt.executor());
  }

  EndpointOptions client_options(std::optional<SecretKey> key = std::nullopt) {
    auto o = loopback_options(std::move(key));
    o.connect_timeout = 3s;
    return o;
  }

  // Connects and registers; the test fails when the connection fails.
  Client join(EndpointOptions o, bool send_register = true) {
    Client c;
    c.endpoint = bind_or_die(std::move(o));
    c.endpoint->address_book().add_manual(relay_endpoint->node_id(), relay_endpoint->local_address());
    auto r = run(runtime::with_timeout(connect_and_register(&c, relay_endpoint->node_id(), send_register), 10s));
    EXPECT_TRUE(r.ok()) << r.error();
    return c;
  }
  Client join() { return join(client_options()); }

  Result<relay::Message> next(Client& c, std::chrono::milliseconds limit = 5s) {
    return run(runtime::with_timeout(read_message(c.control, c.reader), limit));
  }
  void send(Client& c, const relay::Message& m) {
    auto r = run(send_message(c.control, relay::encode(m)));
    ASSERT_TRUE(r.ok()) << r.error();
  }
};

std::string refusal(const Client& c) {
  if (!c.answer) return "no answer";
  if (const auto* r = std::get_if<relay::Refused>(&*c.answer)) return r->reason;
  return "not refused";
}

TEST_F(Relay, RegistersTheProvenIdAndTellsTheObservedAddress) {
  start({});
  auto a = join();
  ASSERT_TRUE(a.registered());
  EXPECT_EQ(std::get<relay::Registered>(*a.answer).observed, a.endpoint->local_address());
  const auto s = server->stats();
  EXPECT_EQ(s.registered, 1u);
  EXPECT_EQ(s.registrations, 1u);
  EXPECT_TRUE(a.conn.is_open());
}

TEST_F(Relay, TheAllowListRefusesOthers) {
  const SecretKey friend_key = generate_secret_key().value();
  RelayServerOptions o;
  o.allow = [allowed = friend_key.public_key()](const NodeId& id) { return id == allowed; };
  start(std::move(o));
  auto stranger = join();
  EXPECT_EQ(refusal(stranger), relay::kNotAllowed);
  EXPECT_TRUE(eventually([&] { return !stranger.conn.is_open(); }, 5s)) << "the relay did not close";
  auto mate = join(client_options(friend_key));
  EXPECT_TRUE(mate.registered());
  const auto s = server->stats();
  EXPECT_EQ(s.refused_not_allowed, 1u);
  EXPECT_EQ(s.registered, 1u);
}

TEST_F(Relay, ClientsOverTheLimitAreRefusedUntilOneLeaves) {
  RelayServerOptions o;
  o.max_clients = 2;
  start(std::move(o));
  auto a = join();
  auto b = join();
  auto c = join();
  ASSERT_TRUE(a.registered());
  ASSERT_TRUE(b.registered());
  EXPECT_EQ(refusal(c), relay::kFull);
  EXPECT_EQ(server->stats().refused_full, 1u);

  a.conn.close();
  ASSERT_TRUE(eventually([&] { return server->stats().registered == 1; }, 5s));
  auto d = join();
  EXPECT_TRUE(d.registered());
}

// Registration stands on the certificate: a client that shows none, or shows
// a key it cannot sign with, never gets as far as the relay's handler.
TEST_F(Relay, RegistrationNeedsAValidCertificate) {
  start({});
  auto honest = join();
  ASSERT_TRUE(honest.registered());

  auto anonymous = client_options();
  anonymous.faults.no_certificate = true;
  auto forged = client_options();
  forged.faults.certificate_key = honest.id();  // claims the registered id
  for (auto* options : {&anonymous, &forged}) {
    Client c;
    c.endpoint = bind_or_die(*options);
    c.endpoint->address_book().add_manual(relay_endpoint->node_id(), relay_endpoint->local_address());
    auto r = run(runtime::with_timeout(connect_and_register(&c, relay_endpoint->node_id(), true), 10s));
    EXPECT_FALSE(r.ok());
  }
  const auto s = server->stats();
  EXPECT_EQ(s.registrations, 1u);
  EXPECT_EQ(s.replaced, 0u);  // the forged key did not displace the honest client
  EXPECT_TRUE(honest.conn.is_open());
}

// Many fresh identities from one address, all at once: the relay holds no
// more registrations than its limit, and its endpoint no more handshakes
// from the address than its rate.
TEST_F(Relay, AFloodOfFreshKeysIsBounded) {
  RelayServerOptions o;
  o.max_clients = 5;
  auto endpoint_options = loopback_options();
  endpoint_options.handshakes_per_address_per_second = 10;
  start(std::move(o), std::move(endpoint_options));

  constexpr int kFlood = 40;
  std::vector<Client> clients(kFlood);
  auto flood = [](std::vector<Client>* clients, NodeId relay_id) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<int>>(0);
    for (auto& c : *clients) {
      asio::co_spawn(
          ex,
          [](Client* c, NodeId relay_id, std::shared_ptr<std::atomic<int>> done) -> Task<void> {
            (void)co_await connect_and_register(c, relay_id, true);
            ++*done;
          }(&c, relay_id, done),
          asio::detached);
    }
    while (*done < static_cast<int>(clients->size())) co_await runtime::sleep_for(10ms);
    co_return 0;
  };
  for (auto& c : clients) {
    auto co = client_options();
    co.connect_timeout = 1500ms;
    c.endpoint = bind_or_die(std::move(co));
    c.endpoint->address_book().add_manual(relay_endpoint->node_id(), relay_endpoint->local_address());
  }
  const auto started = std::chrono::steady_clock::now();
  (void)run(flood(&clients, relay_endpoint->node_id()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  int registered = 0, full = 0, answered = 0;
  for (const auto& c : clients) {
    if (c.answer) ++answered;
    if (c.registered()) ++registered;
    if (refusal(c) == relay::kFull) ++full;
  }
  EXPECT_EQ(registered, 5);
  EXPECT_EQ(server->stats().registered, 5u);
  EXPECT_EQ(full, answered - registered);
  // Connections the endpoint took: the burst of ten, ten a second after it.
  EXPECT_LE(answered, 10 + static_cast<int>(10 * seconds) + 1) << "in " << seconds << " s";
  EXPECT_LT(answered, kFlood);
}

// A connection that never registers (no stream, or a stream with something
// else on it) holds nothing for long.
TEST_F(Relay, ConnectionsThatDoNotRegisterAreClosed) {
  RelayServerOptions o;
  o.register_timeout = 300ms;
  start(std::move(o));
  auto silent = join(client_options(), false);
  auto wrong = join(client_options(), false);
  send(wrong, relay::Call{silent.id(), {}});
  EXPECT_TRUE(eventually([&] { return !silent.conn.is_open() && !wrong.conn.is_open(); }, 5s));
  EXPECT_EQ(server->stats().unregistered_closed, 2u);
  EXPECT_EQ(server->stats().registrations, 0u);

  auto garbage = join(client_options(), false);
  auto w = run(send_message(garbage.control, std::string("\x00\x00\x00", 3)));
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE(eventually([&] { return !garbage.conn.is_open(); }, 5s));
}

// Connections that hold back their registration cannot crowd out others:
// with the waiting list full, the oldest of them makes room.
TEST_F(Relay, WaitingConnectionsCannotKeepOthersOut) {
  RelayServerOptions o;
  o.max_unregistered = 3;
  o.register_timeout = 30s;
  start(std::move(o));
  std::vector<Client> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(join(client_options(), false));
  // Each stream reaches the relay only with its first bytes: a byte of a
  // Register that never completes.
  for (auto& h : holders) ASSERT_TRUE(run(send_message(h.control, std::string(1, '\x01'))).ok());
  std::this_thread::sleep_for(200ms);  // until the relay has seen all three
  auto honest = join();
  EXPECT_TRUE(honest.registered());
  EXPECT_TRUE(eventually([&] { return !holders[0].conn.is_open(); }, 5s)) << "the oldest was not pushed out";
  EXPECT_TRUE(holders[1].conn.is_open());
  EXPECT_TRUE(holders[2].conn.is_open());
  EXPECT_EQ(server->stats().unregistered_closed, 1u);
}

// The same key from a second endpoint: the newer registration wins, the
// older connection is closed and the id stays registered once.
TEST_F(Relay, ANewerRegistrationReplacesTheOlder) {
  start({});
  const SecretKey key = generate_secret_key().value();
  auto first = join(client_options(key));
  ASSERT_TRUE(first.registered());
  auto second = join(client_options(key));
  ASSERT_TRUE(second.registered());
  EXPECT_TRUE(eventually([&] { return !first.conn.is_open(); }, 5s));
  EXPECT_TRUE(second.conn.is_open());
  const auto s = server->stats();
  EXPECT_EQ(s.registered, 1u);
  EXPECT_EQ(s.replaced, 1u);

  // Calls for the id reach the newer connection.
  auto caller = join();
  send(caller, relay::Call{key.public_key(), {}});
  auto incoming = next(second);
  ASSERT_TRUE(incoming.ok()) << incoming.error();
  EXPECT_EQ(std::get<relay::Incoming>(incoming.value()).caller, caller.id());
}

TEST_F(Relay, CallsCarryTheCallersProvenIdAndObservedAddress) {
  RelayServerOptions o;
  o.calls_per_minute = 3;
  start(std::move(o));
  auto a = join();
  auto b = join();
  const std::vector<udp::endpoint> candidates = {udp::endpoint(asio::ip::make_address("192.168.1.7"), 58364),
                                                 udp::endpoint(asio::ip::make_address("0.0.0.0"), 58364)};
  send(a, relay::Call{b.id(), candidates});
  auto in = next(b);
  ASSERT_TRUE(in.ok()) << in.error();
  const auto* incoming = std::get_if<relay::Incoming>(&in.value());
  ASSERT_NE(incoming, nullptr);
  EXPECT_EQ(incoming->caller, a.id());
  EXPECT_EQ(incoming->observed, a.endpoint->local_address());
  EXPECT_EQ(incoming->candidates, std::vector{candidates[0]});

  const NodeId stranger = generate_secret_key().value().public_key();
  send(a, relay::Call{stranger, {}});
  auto failed = next(a);
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(std::get<relay::CallFailed>(failed.value()).target, stranger);
  EXPECT_EQ(std::get<relay::CallFailed>(failed.value()).reason, "not registered");

  // Two calls used of three: one more reaches B, the next is refused.
  send(a, relay::Call{b.id(), {}});
  send(a, relay::Call{b.id(), {}});
  ASSERT_TRUE(next(b).ok());
  auto limited = next(a);
  ASSERT_TRUE(limited.ok()) << limited.error();
  EXPECT_EQ(std::get<relay::CallFailed>(limited.value()).reason, "rate limited");
  EXPECT_FALSE(next(b, 300ms).ok()) << "a call over the limit reached its target";
  const auto s = server->stats();
  EXPECT_EQ(s.calls_delivered, 2u);
  EXPECT_EQ(s.calls_not_registered, 1u);
  EXPECT_EQ(s.calls_rate_limited, 1u);
}

TEST_F(Relay, QuietClientsAreDropped) {
  RelayServerOptions o;
  o.idle_timeout = 400ms;
  start(std::move(o));
  auto quiet = join();
  auto chatty = join();
  ASSERT_TRUE(quiet.registered() && chatty.registered());
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    send(chatty, relay::Register{});  // a registered client's keep-alive
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(quiet.conn.is_open());
  EXPECT_TRUE(chatty.conn.is_open());
  const auto s = server->stats();
  EXPECT_EQ(s.idle_dropped, 1u);
  EXPECT_EQ(s.registered, 1u);
}

// A registered client that floods its control stream is closed: the relay
// does not serve an unbounded stream of messages one by one.
TEST_F(Relay, AFloodOfControlMessagesEndsTheSession) {
  start({});
  auto flooder = join();
  auto calm = join();
  std::string many;
  for (int i = 0; i < 1000; ++i) many += relay::encode(relay::Register{});
  auto w = run(send_message(flooder.control, many));
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE(eventually([&] { return !flooder.conn.is_open(); }, 5s));
  EXPECT_TRUE(calm.conn.is_open());
  EXPECT_EQ(server->stats().registered, 1u);
}

// ---- forwarding

Bytes payload(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// Sends `count` copies of `datagram`, `per_tick` of them every `tick`; how
// many the connection took.
Task<int> send_paced(Connection c, Bytes datagram, int count, int per_tick, std::chrono::milliseconds tick) {
  int taken = 0;
  for (int sent = 0; sent < count;) {
    for (int i = 0; i < per_tick && sent < count; ++i, ++sent)
      if (c.send_datagram(datagram)) ++taken;
    co_await runtime::sleep_for(tick);
  }
  co_return taken;
}

std::size_t total_bytes(const std::vector<Bytes>& datagrams) {
  std::size_t n = 0;
  for (const auto& d : datagrams) n += d.size();
  return n;
}

TEST_F(Relay, ForwardsPacketsBetweenRegisteredClients) {
  start({});
  auto a = join();
  auto b = join();
  ASSERT_TRUE(a.registered() && b.registered());
  // A framed packet of the largest size fits one datagram to the relay.
  ASSERT_GE(a.conn.max_datagram_size(), relay::kMaxDatagram);

  const Bytes small = payload(40, 1);
  const Bytes largest = payload(relay::kMaxInnerPacket, 2);
  ASSERT_TRUE(a.conn.send_datagram(relay::frame_packet(b.id(), small)));
  ASSERT_TRUE(a.conn.send_datagram(relay::frame_packet(b.id(), largest)));
  ASSERT_TRUE(b.conn.send_datagram(relay::frame_packet(a.id(), small)));
  ASSERT_TRUE(eventually([&] { return b.datagrams().size() == 2 && a.datagrams().size() == 1; }, 5s))
      << "b got " << b.datagrams().size() << ", a got " << a.datagrams().size();
  // Each arrives with its sender's id where the destination's was.
  auto at_b = b.datagrams();
  std::sort(at_b.begin(), at_b.end(), [](const Bytes& x, const Bytes& y) { return x.size() < y.size(); });
  EXPECT_EQ(at_b[0], relay::frame_packet(a.id(), small));
  EXPECT_EQ(at_b[1], relay::frame_packet(a.id(), largest));
  EXPECT_EQ(a.datagrams()[0], relay::frame_packet(b.id(), small));
  const auto s = server->stats();
  EXPECT_EQ(s.forwarded, 3u);
  EXPECT_EQ(s.forwarded_bytes, 3 * relay::kIdSize + 2 * small.size() + largest.size());
}

// Datagrams for an id that is not registered go nowhere; the sender hears
// "not registered" on its control stream.
TEST_F(Relay, DatagramsForUnregisteredIdsAreDropped) {
  start({});
  auto a = join();
  auto b = join();
  const NodeId stranger = generate_secret_key().value().public_key();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.conn.send_datagram(relay::frame_packet(stranger, payload(100, 3))));
  ASSERT_TRUE(eventually([&] { return server->stats().dropped_unregistered == 20; }, 5s))
      << server->stats().dropped_unregistered;
  auto notice = next(a);
  ASSERT_TRUE(notice.ok()) << notice.error();
  EXPECT_EQ(std::get<relay::CallFailed>(notice.value()).target, stranger);
  EXPECT_EQ(std::get<relay::CallFailed>(notice.value()).reason, "not registered");
  const auto s = server->stats();
  EXPECT_EQ(s.forwarded, 0u);
  EXPECT_LE(s.unregistered_notices, 3u);  // twenty datagrams, a few answers
  EXPECT_TRUE(b.datagrams().empty());
}

// What is not a framed packet of a permitted size is dropped, never
// forwarded in part.
TEST_F(Relay, MalformedAndOversizeDatagramsAreDropped) {
  start({});
  auto a = join();
  auto b = join();
  const Bytes id_only = relay::frame_packet(b.id(), {});
  ASSERT_TRUE(a.conn.send_datagram(id_only));
  ASSERT_TRUE(eventually([&] { return server->stats().dropped_malformed == 1; }, 5s));

  const Bytes oversize = relay::frame_packet(b.id(), payload(relay::kMaxInnerPacket + 1, 4));
  if (a.conn.max_datagram_size() >= oversize.size()) {
    ASSERT_TRUE(a.conn.send_datagram(oversize));
    ASSERT_TRUE(eventually([&] { return server->stats().dropped_oversize == 1; }, 5s));
  } else {
    // The relay's endpoint says what it takes, and the client keeps to it.
    EXPECT_FALSE(a.conn.send_datagram(oversize));
  }
  ASSERT_TRUE(a.conn.send_datagram(relay::frame_packet(b.id(), payload(10, 5))));
  ASSERT_TRUE(eventually([&] { return b.datagrams().size() == 1; }, 5s));
  EXPECT_EQ(b.datagrams()[0].size(), relay::kIdSize + 10);
  EXPECT_EQ(server->stats().forwarded, 1u);
}

// A floods B at many times its rate while C sends to D well below its own:
// A's excess is dropped at its bucket, and C's packets get through.
TEST_F(Relay, ASenderOverItsRateIsCutWhileOthersKeepTheirs) {
  RelayServerOptions o;
  o.rate_bytes_per_second = 64 << 10;
  o.burst_bytes = 16 << 10;
  start(std::move(o));
  auto a = join();
  auto b = join();
  auto c = join();
  auto d = join();

  const Bytes flood = relay::frame_packet(b.id(), payload(relay::kMaxInnerPacket, 6));
  const Bytes steady = relay::frame_packet(d.id(), payload(400, 7));
  const auto started = std::chrono::steady_clock::now();
  // A: 20 full datagrams every 10 ms, about 2.4 MB/s. C: one of 432 bytes
  // every 20 ms, about 21 KB/s against its 64 KiB/s.
  auto flooding = send_paced(a.conn, flood, 2000, 20, 10ms);
  auto steadily = send_paced(c.conn, steady, 50, 1, 20ms);
  auto both = [](Task<int> x, Task<int> y) -> Task<std::pair<int, int>> {
    using namespace asio::experimental::awaitable_operators;
    auto [p, q] = co_await (std::move(x) && std::move(y));
    co_return std::pair{p, q};
  };
  const auto [flood_taken, steady_taken] = run(both(std::move(flooding), std::move(steadily)));
  ASSERT_TRUE(eventually([&] { return d.datagrams().size() >= static_cast<std::size_t>(steady_taken) * 9 / 10; }, 5s))
      << "d got " << d.datagrams().size() << " of " << steady_taken;
  std::this_thread::sleep_for(200ms);  // stragglers of the flood
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const auto s = server->stats();
  EXPECT_GT(s.dropped_over_rate, 0u);
  // A's share: its burst and its rate over the whole run, never more.
  const double allowance = (16 << 10) + (64 << 10) * seconds + flood.size();
  EXPECT_LE(static_cast<double>(total_bytes(b.datagrams())), allowance) << "in " << seconds << " s";
  // It did get its rate, though: the bucket cuts the excess, not the flow.
  EXPECT_GE(static_cast<double>(total_bytes(b.datagrams())), (64 << 10) * 0.5);
  EXPECT_GT(flood_taken, 0);
  for (const auto& got : d.datagrams()) EXPECT_EQ(got, relay::frame_packet(c.id(), payload(400, 7)));
}

}  // namespace
}  // namespace kalvreth::net
