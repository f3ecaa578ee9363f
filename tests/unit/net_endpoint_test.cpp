// The QUIC endpoint between real endpoints on the loopback address: the
// handshake proves both node ids, ALPN picks the handler, impostors are
// refused in both directions, connect gives up in bounded time, streams carry
// data intact under concurrency, limits and faults, cancelled waits leave
// streams usable, and replayed Initials cannot crowd out honest clients.
#include <blake3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "common/text.hpp"
#include "net/endpoint_core.hpp"
#include "net_test_util.hpp"
#include "support/hostile_peer.hpp"

namespace kalvreth::net {
namespace {

using namespace testing;  // the net test helpers
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kEcho = "test/echo";

// Records who connected, for the listener's side of the checks.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> connections;  // node id, alpn
  void add(const Connection& c) {
    std::lock_guard g(mu);
    connections.emplace_back(c.remote_node_id().to_string(), c.alpn());
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard g(mu);
    return connections;
  }
};

Task<void> record_then_echo(Seen* seen, Connection c) {
  seen->add(c);
  co_await echo_connection(std::move(c));
}

// Answers the first stream with a fixed text.
Task<void> reply_with(std::string text, Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  (void)co_await s->read_to_end(1024);
  (void)co_await s->write_all(text);
  (void)co_await s->finish();
  (void)co_await s->stopped();
}

class Transport : public ::testing::Test {
 protected:
  Seen seen;  // before the runtime: the server's tasks use it until the runtime stops
  runtime::Runtime rt{2, 1};

  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }

  // An echo server that records every connection it is handed.
  std::shared_ptr<Endpoint> echo_server(EndpointOptions o = loopback_options()) {
    auto e = bind_or_die(std::move(o));
    Router r;
    r.accept(kEcho, [this](Connection c) { return record_then_echo(&seen, std::move(c)); });
    r.start(e, rt.executor());
    return e;
  }

  std::shared_ptr<Endpoint> client(EndpointOptions o = loopback_options()) { return bind_or_die(std::move(o)); }
};

TEST_F(Transport, HandshakeProvesBothNodeIds) {
  auto server = echo_server();
  auto a = client();
  a->address_book().add_manual(server->node_id(), server->local_address());
  auto conn = run(a->connect(server->node_id(), kEcho));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->remote_node_id(), server->node_id());
  EXPECT_EQ(conn->alpn(), kEcho);
  EXPECT_EQ(conn->remote_address(), server->local_address());
  auto back = run(echo_once(a, server->node_id(), kEcho, "ping"));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), "ping");
  const auto all = seen.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, a->node_id().to_string());
  EXPECT_EQ(all[0].second, kEcho);
}

// A peer that connected to us can be dialled back where it came from, when
// it is one we approve of; a stranger's address never enters the book.
TEST_F(Transport, ApprovedPeersAreDialledBackWhereTheyCameFrom) {
  auto friend_node = echo_server();
  auto stranger = echo_server();
  auto o = loopback_options();
  const NodeId approved = friend_node->node_id();
  o.accept_call = [approved](const NodeId& id) { return id == approved; };
  auto server = echo_server(std::move(o));
  for (const auto& who : {friend_node, stranger}) {
    who->address_book().add_manual(server->node_id(), server->local_address());
    auto back = run(echo_once(who, server->node_id(), kEcho, "hello"));
    ASSERT_TRUE(back.ok()) << back.error();
  }
  EXPECT_THAT(server->address_book().lookup(friend_node->node_id()), ElementsAre(friend_node->local_address()));
  EXPECT_THAT(server->address_book().lookup(stranger->node_id()), IsEmpty());
  auto again = run(echo_once(server, friend_node->node_id(), kEcho, "back"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), "back");
}

TEST_F(Transport, RouterDispatchesByAlpnAndRefusesOthers) {
  auto server = bind_or_die(loopback_options());
  Router r;
  r.accept("test/a", [](Connection c) { return reply_with("from a", std::move(c)); });
  r.accept("test/b", [](Connection c) { return reply_with("from b", std::move(c)); });
  r.start(server, rt.executor());
  auto a = client();
  a->address_book().add_manual(server->node_id(), server->local_address());

  auto via_a = run(echo_once(a, server->node_id(), "test/a", "?"));
  auto via_b = run(echo_once(a, server->node_id(), "test/b", "?"));
  ASSERT_TRUE(via_a.ok()) << via_a.error();
  ASSERT_TRUE(via_b.ok()) << via_b.error();
  EXPECT_EQ(via_a.value(), "from a");
  EXPECT_EQ(via_b.value(), "from b");

  auto other = run(a->connect(server->node_id(), "test/c"));
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error(), HasSubstr("handshake refused by peer"));
}

TEST_F(Transport, NothingIsAcceptedBeforeProtocolsAreSet) {
  auto server = client();  // bound, no router
  auto a = client();
  a->address_book().add_manual(server->node_id(), server->local_address());
  auto conn = run(a->connect(server->node_id(), kEcho));
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.error(), HasSubstr("handshake refused by peer"));
}

// A third endpoint C stands where B is expected, or claims B's key without
// holding its secret; a fourth shows no certificate at all.
TEST_F(Transport, ImpostorsAreRefusedInBothDirections) {
  auto a = echo_server();
  auto b = client();
  auto c = echo_server();
  auto a_dialer = client();

  // The dialler pins the id: C answering at the address given for B.
  a_dialer->address_book().add_manual(b->node_id(), c->local_address());
  auto wrong_server = run(a_dialer->connect(b->node_id(), kEcho));
  ASSERT_FALSE(wrong_server.ok());
  EXPECT_THAT(wrong_server.error(), HasSubstr("not the node that was dialled"));
  EXPECT_THAT(wrong_server.error(), HasSubstr(c->node_id().to_string()));

  // A server whose certificate shows B's key but who cannot sign with it.
  auto forged = loopback_options();
  forged.faults.certificate_key = b->node_id();
  auto forged_server = echo_server(std::move(forged));
  auto d = client();
  d->address_book().add_manual(b->node_id(), forged_server->local_address());
  auto forged_reply = run(d->connect(b->node_id(), kEcho));
  EXPECT_FALSE(forged_reply.ok());

  // A client claiming B's key, and a client without a certificate, dialling A.
  auto forged_client_options = loopback_options();
  forged_client_options.faults.certificate_key = b->node_id();
  auto forged_client = client(std::move(forged_client_options));
  forged_client->address_book().add_manual(a->node_id(), a->local_address());
  auto claimed = run(forged_client->connect(a->node_id(), kEcho));
  EXPECT_FALSE(claimed.ok());

  auto anonymous_options = loopback_options();
  anonymous_options.faults.no_certificate = true;
  auto anonymous = client(std::move(anonymous_options));
  anonymous->address_book().add_manual(a->node_id(), a->local_address());
  auto nameless = run(anonymous->connect(a->node_id(), kEcho));
  EXPECT_FALSE(nameless.ok());

  // Only honest peers ever reached a handler: one real connection to A now.
  auto honest = client();
  honest->address_book().add_manual(a->node_id(), a->local_address());
  auto ok = run(echo_once(honest, a->node_id(), kEcho, "x"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  const auto all = seen.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, honest->node_id().to_string());
}

// A discovery service that counts requests and, if told to, reveals an
// address a little later (as a real one would).
class ScriptedDiscovery : public Discovery {
 public:
  ScriptedDiscovery(AddressBook& book, std::optional<std::pair<NodeId, asio::ip::udp::endpoint>> answer)
      : book_(book), answer_(std::move(answer)) {}
  void publish(std::uint16_t, const std::vector<asio::ip::address>&) override {}
  void resolve(const NodeId& id) override {
    ++requests;
    if (answer_ && answer_->first == id && !answered_.exchange(true)) {
      std::thread([this] {
        std::this_thread::sleep_for(100ms);
        book_.add(answer_->first, answer_->second, "scripted");
      }).detach();
    }
  }
  void close() override {}
  std::atomic<int> requests{0};

 private:
  AddressBook& book_;
  std::optional<std::pair<NodeId, asio::ip::udp::endpoint>> answer_;
  std::atomic<bool> answered_{false};
};

TEST_F(Transport, ConnectGivesUpInBoundedTime) {
  auto o = loopback_options();
  o.connect_timeout = 400ms;
  auto a = client(std::move(o));
  auto discovery = std::make_shared<ScriptedDiscovery>(a->address_book(), std::nullopt);
  a->add_discovery(discovery);
  const NodeId unknown = generate_secret_key()->public_key();
  // The outer limit only keeps a broken connect from hanging the test.
  auto r = run(runtime::with_timeout(a->connect(unknown, kEcho), 10s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not reach node " + unknown.to_string() + " within 400 ms: no path answered");
  EXPECT_GE(discovery->requests.load(), 1);

  // An address where nothing answers ends the same way.
  asio::io_context io;
  asio::ip::udp::socket silent(io, {kLoopback, 0});
  a->address_book().add_manual(unknown, silent.local_endpoint());
  auto silent_result = run(runtime::with_timeout(a->connect(unknown, kEcho), 10s));
  ASSERT_FALSE(silent_result.ok());
  EXPECT_EQ(silent_result.error(), "could not reach node " + unknown.to_string() + " within 400 ms: no path answered");
}

TEST_F(Transport, ConnectWithoutDiscoveryFailsAtOnceWithoutAddress) {
  auto a = client();
  const NodeId unknown = generate_secret_key()->public_key();
  auto r = run(a->connect(unknown, kEcho));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no address known for node " + unknown.to_string());
}

TEST_F(Transport, AddressFoundDuringConnectIsUsed) {
  auto server = echo_server();
  auto a = client();
  a->add_discovery(std::make_shared<ScriptedDiscovery>(a->address_book(),
                                                       std::make_pair(server->node_id(), server->local_address())));
  auto back = run(echo_once(a, server->node_id(), kEcho, "found"));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), "found");
}

Task<Result<int>> echo_many(std::shared_ptr<Endpoint> client, NodeId id, int streams, std::size_t size) {
  auto conn = co_await client->connect(id, kEcho);
  if (!conn.ok()) co_return Error{conn.error()};
  struct Outcome {
    std::atomic<int> intact{0};
    std::atomic<int> done{0};
  };
  auto outcome = std::make_shared<Outcome>();
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto one = [](Connection c, std::shared_ptr<Outcome> o, int seed, std::size_t n) -> Task<void> {
      std::string payload(n, '\0');
      std::mt19937 gen(seed);
      for (auto& ch : payload) ch = static_cast<char>(gen());
      auto s = co_await c.open_bi();
      if (s.ok() && (co_await s->write_all(payload)).ok() && (co_await s->finish()).ok()) {
        auto back = co_await s->read_to_end(n + 1);
        if (back.ok() && back.value() == payload) ++o->intact;
      }
      ++o->done;
    };
    asio::co_spawn(ex, one(conn.value(), outcome, i, size), asio::detached);
  }
  while (outcome->done.load() < streams) co_await runtime::sleep_for(5ms);
  co_return outcome->intact.load();
}

TEST_F(Transport, SixtyFourConcurrentStreamsEchoOneMebibyteEach) {
  auto server = echo_server();
  auto a = client();
  a->address_book().add_manual(server->node_id(), server->local_address());
  auto intact = run(runtime::with_timeout(echo_many(a, server->node_id(), 64, 1 << 20), 60s));
  ASSERT_TRUE(intact.ok()) << intact.error();
  EXPECT_EQ(intact.value(), 64);
  EXPECT_GE(a->stats().bytes_sent, 64u << 20);
  EXPECT_GE(a->stats().bytes_received, 64u << 20);
  EXPECT_GE(server->stats().bytes_received, 64u << 20);
}

// Hashes everything on the first stream and answers with the BLAKE3 hex.
Task<void> hash_stream(Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (;;) {
    auto piece = co_await s->read(1 << 20);
    if (!piece.ok()) co_return;
    if (!piece.value()) break;
    blake3_hasher_update(&h, piece.value()->data(), piece.value()->size());
  }
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  (void)co_await s->write_all(text::hex_lower(out));
  (void)co_await s->finish();
  (void)co_await s->stopped();
}

Task<Result<std::pair<std::string, std::string>>> send_large(std::shared_ptr<Endpoint> client, NodeId id,
                                                             std::size_t total) {
  auto conn = co_await client->connect(id, "test/hash");
  if (!conn.ok()) co_return Error{conn.error()};
  auto s = co_await conn->open_bi();
  if (!s.ok()) co_return Error{s.error()};
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::string block(1 << 20, '\0');
  std::mt19937_64 gen(42);
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(block.data() + i, &v, 8);
    }
    blake3_hasher_update(&h, block.data(), block.size());
    if (auto w = co_await s->write_all(block); !w.ok()) co_return Error{w.error()};
  }
  (void)co_await s->finish();
  auto answer = co_await s->read_to_end(64);
  if (!answer.ok()) co_return Error{answer.error()};
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  co_return std::make_pair(text::hex_lower(out), answer.value());
}

TEST_F(Transport, OneLargeStreamArrivesWithTheSameBlake3) {
  // 256 MiB keeps the suite quick; bench/quic_bench moves 1 GiB and times it.
  const std::size_t total = std::size_t{256} << 20;
  auto server = bind_or_die(loopback_options());
  Router r;
  r.accept("test/hash", [](Connection c) { return hash_stream(std::move(c)); });
  r.start(server, rt.executor());
  auto a = client();
  a->address_book().add_manual(server->node_id(), server->local_address());
  auto hashes = run(runtime::with_timeout(send_large(a, server->node_id(), total), 120s));
  ASSERT_TRUE(hashes.ok()) << hashes.error();
  EXPECT_EQ(hashes->first, hashes->second);
  EXPECT_GE(server->stats().bytes_received, total);
}

// Client Initials of real connection attempts, replayed from addresses that
// never answer, would each hold a handshake until it times out: a flood of
// them is asked to prove its addresses (Retry) once handshakes pile up, and
// honest clients, which follow the Retry, still get in.
TEST_F(Transport, ReplayedInitialsCannotCrowdOutHonestClients) {
  struct Case {
    const char* name;
    std::size_t addresses;
    std::size_t ports;
  };
  const Case cases[] = {
      {"from many addresses", 30, 10},
      {"from one address, many ports", 1, 300},
  };
  auto initials = kalvreth::testing::capture_initials(rt, 300, kEcho);
  ASSERT_TRUE(initials.ok()) << initials.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = echo_server();
    kalvreth::testing::InitialReplay flood(initials.value(), kalvreth::testing::loopback_sources(c.addresses), c.ports);
    flood.send_round(server->local_address());
    // Every replay reached the server before the honest clients start.
    ASSERT_TRUE(eventually([&] { return server->stats().bytes_received >= 300 * 1200; }, 5s));
    int connected = 0;
    for (int i = 0; i < 20; ++i) {
      auto honest = client();
      honest->address_book().add_manual(server->node_id(), server->local_address());
      auto back = run(runtime::with_timeout(echo_once(honest, server->node_id(), kEcho, "in"), 10s));
      if (back.ok() && back.value() == "in") ++connected;
    }
    EXPECT_EQ(connected, 20);
    const auto stats = server->stats();
    EXPECT_GT(stats.retries_sent, 0u);
    // The flood held only the few handshakes that need no proof.
    EXPECT_LT(stats.handshakes_peak, 64u);
  }
}

// Peers on this computer or the local network start from a short assumed
// round trip (a paced handshake then takes about a millisecond instead of
// tens); everything else keeps the default guess for unknown paths.
TEST(LocalNetwork, AddressesThatGetTheShortInitialRoundTrip) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},      {"127.5.6.7", true},   {"10.0.0.1", true},
      {"10.255.255.255", true}, {"172.16.0.1", true},  {"172.31.255.255", true},
      {"172.15.0.1", false},    {"172.32.0.1", false}, {"192.168.1.20", true},
      {"192.169.1.20", false},  {"169.254.3.4", true}, {"8.8.8.8", false},
      {"100.64.0.1", false},    {"::1", true},         {"fe80::1", true},
      {"2001:db8::1", false},
  };
  for (const auto& [text, local] : cases) {
    EXPECT_EQ(detail::is_local_network(asio::ip::make_address(text)), local) << text;
  }
}

}  // namespace
}  // namespace kalvreth::net
