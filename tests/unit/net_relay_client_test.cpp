// Connections through a relay between real endpoints on the loopback address:
// an endpoint stays registered at its relay and publishes what the relay sees
// of it, a peer with no known address is reached through the relay with its
// id still proven end to end, calls make the called endpoint punch holes for
// accepted callers only, and a relay that goes away is noticed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/relay_protocol.hpp"
#include "net/relay_server.hpp"
#include "net_test_util.hpp"

namespace kalvreth::net {
namespace {

using namespace testing;  // the net test helpers
using ::testing::HasSubstr;

constexpr const char* kEcho = "test/echo";

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard g(mu);
      lines.push_back(line);
    };
  }
  bool has(const std::string& part) {
    std::lock_guard g(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

class Relayed : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 1};
  std::shared_ptr<RelayServer> server = RelayServer::create({});
  std::shared_ptr<Endpoint> relay;
  RelayAddress relay_address;
  Log log_a, log_b;

  void SetUp() override {
    relay = bind_or_die(loopback_options());
    server->serve(relay, rt.executor());
    relay_address = RelayAddress{relay->node_id(), relay->local_address()};
  }
  void TearDown() override {
    for (auto& e : endpoints) e->close();
    if (relay) relay->close();
    rt.stop();
  }

  // An endpoint that knows no address of anyone, only the relay (reached
  // through `relay_via` when given).
  std::shared_ptr<Endpoint> client(Log& log, std::function<bool(const NodeId&)> accept_call = {},
                                   bool echo = false, std::optional<asio::ip::udp::endpoint> relay_via = {}) {
    auto o = loopback_options();
    o.relays = {RelayAddress{relay_address.id, relay_via.value_or(relay_address.address)}};
    o.log = log.sink();
    o.accept_call = std::move(accept_call);
    o.connect_timeout = 4s;
    auto e = bind_or_die(std::move(o));
    if (echo) {
      Router r;
      r.accept(kEcho, echo_handler());
      r.start(e, rt.executor());
    }
    endpoints.push_back(e);
    return e;
  }
  static bool registered(const std::shared_ptr<Endpoint>& e) { return !e->reachability().relays.empty(); }
  // B's direct address as A knows it, behind a path that lets nothing
  // through until restored (a router whose hole is not open yet).
  static std::unique_ptr<testing::Relay> closed_direct_path(const std::shared_ptr<Endpoint>& a,
                                                            const std::shared_ptr<Endpoint>& b) {
    auto path = std::make_unique<testing::Relay>(b->local_address());
    path->cut();
    a->address_book().add_manual(b->node_id(), path->address());
    return path;
  }

  std::vector<std::shared_ptr<Endpoint>> endpoints;
};

TEST_F(Relayed, AnEndpointRegistersAtItsRelayAndPublishesWhereTheRelaySeesIt) {
  auto a = client(log_a);
  std::atomic<int> changes{0};
  a->subscribe_reachability([&changes] { ++changes; });
  ASSERT_TRUE(eventually([&] { return registered(a); }, 5s));
  const Reachability r = a->reachability();
  ASSERT_EQ(r.relays.size(), 1u);
  EXPECT_EQ(r.relays[0], relay_address);
  ASSERT_EQ(r.observed.size(), 1u);
  EXPECT_EQ(r.observed[0], a->local_address());
  EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }, 1s));
  EXPECT_TRUE(log_a.has("[NET] Relay registered: " + to_string(relay_address) + " sees this node at 127.0.0.1:" +
                        std::to_string(a->local_address().port())));
  EXPECT_TRUE(eventually([&] { return server->stats().registered == 1; }, 2s));
}

TEST_F(Relayed, APeerWithoutAnyKnownAddressIsReachedThroughTheRelayWithItsIdProven) {
  auto b = client(log_b, {}, /*echo=*/true);
  auto a = client(log_a);
  ASSERT_TRUE(eventually([&] { return registered(a) && registered(b); }, 5s));
  ASSERT_TRUE(a->address_book().lookup(b->node_id()).empty());

  auto conn = rt.block_on(a->connect(b->node_id(), kEcho));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_TRUE(conn->is_relayed());
  EXPECT_EQ(conn->remote_node_id(), b->node_id());
  // A payload of many packets crosses intact, both ways.
  std::string payload(300'000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  auto back = rt.block_on(echo_once(a, b->node_id(), kEcho, payload));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back.value() == payload);
  EXPECT_GT(server->stats().forwarded, 200u);
}

// The relay's links lose packets both ways, and for a moment everything: what
// goes through it still arrives whole (the end-to-end connection retransmits
// what the relay's connections lost), and both stay registered. (A relay
// connection whose full window of datagrams goes unacknowledged needs more
// than this proxy forwards: the NAT lab's relay-faults scenario shows that.)
TEST_F(Relayed, ATransferThroughARelayWhoseLinksLosePacketsArrivesWhole) {
  testing::Relay path_a(relay->local_address()), path_b(relay->local_address());
  auto b = client(log_b, {}, /*echo=*/true, path_b.address());
  auto a = client(log_a, {}, false, path_a.address());
  ASSERT_TRUE(eventually([&] { return registered(a) && registered(b); }, 5s));
  path_a.lose(3);
  path_b.lose(3);
  std::string payload(4 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  std::thread outage([&] {
    // Once the transfer runs: nothing gets through to B for a moment.
    eventually([&] { return path_b.forwarded() > 500; }, 10s);
    path_b.cut();
    std::this_thread::sleep_for(500ms);
    path_b.restore();
  });
  auto back = rt.block_on(echo_once(a, b->node_id(), kEcho, payload));
  outage.join();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back.value() == payload);
  // Both are registered again, and the next connect goes through as well.
  EXPECT_TRUE(eventually([&] { return registered(a) && registered(b); }, 5s));
  auto again = rt.block_on(echo_once(a, b->node_id(), kEcho, "again"));
  ASSERT_TRUE(again.ok()) << again.error();
}

TEST_F(Relayed, ADialToAnIdThatNobodyRegisteredEndsWithTheRelaysRefusal) {
  // The relay forwards only to clients registered under the id they proved,
  // and answers a call for anyone else with a refusal: the dial ends with it
  // instead of waiting for its bound.
  auto a = client(log_a);
  ASSERT_TRUE(eventually([&] { return registered(a); }, 5s));
  const NodeId nobody = generate_secret_key().value().public_key();
  auto conn = rt.block_on(a->connect(nobody, kEcho));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "relay " + to_string(relay_address) + ": not registered");
  EXPECT_EQ(server->stats().calls_not_registered, 1u);
}

TEST_F(Relayed, OnlyAnAcceptedCallerMakesTheCalledEndpointPunch) {
  struct Case {
    const char* name;
    bool accepted;
  };
  for (const Case c : {Case{"stranger", false}, Case{"friend", true}}) {
    SCOPED_TRACE(c.name);
    auto a = client(log_a);
    const NodeId caller = a->node_id();
    auto b = client(log_b, [caller, c](const NodeId& id) { return c.accepted && id == caller; }, true);
    ASSERT_TRUE(eventually([&] { return registered(a) && registered(b); }, 5s));
    auto conn = rt.block_on(a->connect(b->node_id(), kEcho));
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(eventually([&] { return b->stats().relay_calls >= 1; }, 3s));
    if (c.accepted) {
      // Five rounds over a second, towards the one address the relay saw.
      EXPECT_TRUE(eventually([&] { return b->stats().punches_sent == 5; }, 3s)) << b->stats().punches_sent;
    } else {
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(b->stats().punches_sent, 0u);
    }
  }
}

TEST_F(Relayed, ARelayThatGoesAwayIsNoticedAndNamedWhenNothingElseAnswers) {
  auto b = client(log_b, {}, true);
  auto a = client(log_a);
  ASSERT_TRUE(eventually([&] { return registered(a) && registered(b); }, 5s));
  relay->close();
  // The relay's connection goes quiet: the idle time-out ends it.
  ASSERT_TRUE(eventually([&] { return !registered(a); }, 15s));
  EXPECT_TRUE(log_a.has("[NET] Relay lost: " + to_string(relay_address)));
  auto conn = rt.block_on(a->connect(b->node_id(), kEcho));
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.error(), HasSubstr("relay unreachable: " + to_string(relay_address)));
}

TEST_F(Relayed, ADirectPathThatOpensAfterARelayedConnectCarriesTheNextConnects) {
  auto b = client(log_b, {}, /*echo=*/true);
  auto a = client(log_a);
  ASSERT_TRUE(eventually([&] { return registered(a) && registered(b); }, 5s));
  auto blocked = closed_direct_path(a, b);
  auto& path = *blocked;

  auto first = rt.block_on(a->connect(b->node_id(), kEcho));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->is_relayed());
  // The hole opens while the direct attempt still retransmits: it answers.
  path.restore();
  ASSERT_TRUE(eventually([&] { return path.forwarded() > 0; }, 5s));
  // The next connect goes straight to B; the relayed connection carried on
  // meanwhile.
  ASSERT_TRUE(eventually(
      [&] {
        auto next = rt.block_on(a->connect(b->node_id(), kEcho));
        return next.ok() && !next->is_relayed();
      },
      10s));
  EXPECT_TRUE(first->is_open());
}

TEST_F(Relayed, ADirectPathThatOpensMomentsAfterTheRelayedOneWinsTheConnect) {
  auto b = client(log_b, {}, /*echo=*/true);
  auto a = client(log_a);
  ASSERT_TRUE(eventually([&] { return registered(a) && registered(b); }, 5s));
  auto blocked = closed_direct_path(a, b);
  auto& path = *blocked;
  // The hole opens a little after the relayed handshake is done (as the
  // peer's punches open it): the connection still starts on the direct path.
  std::thread opener([&path] {
    std::this_thread::sleep_for(300ms);
    path.restore();
  });
  auto conn = rt.block_on(a->connect(b->node_id(), kEcho));
  opener.join();
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_FALSE(conn->is_relayed());
  EXPECT_EQ(conn->remote_address(), path.address());
}

TEST_F(Relayed, ACallersDialLearnsThePeersRealAddressFromItsPunches) {
  // B sits behind a router that gives every destination a port of its own:
  // the address its relay saw (and published) leads nowhere for A. B's
  // punches, sent from the port its router really uses towards A, tell A.
  auto a = client(log_a);
  const NodeId caller = a->node_id();
  auto b = client(log_b, [caller](const NodeId& id) { return id == caller; }, /*echo=*/true);
  ASSERT_TRUE(eventually([&] { return registered(a) && registered(b); }, 5s));
  asio::io_context io;
  asio::ip::udp::socket stale(io, {kLoopback, 0});
  a->address_book().add_manual(b->node_id(), stale.local_endpoint());

  ASSERT_TRUE(eventually(
      [&] {
        auto conn = rt.block_on(a->connect(b->node_id(), kEcho));
        return conn.ok() && !conn->is_relayed() && conn->remote_address() == b->local_address();
      },
      15s));
  EXPECT_GE(b->stats().punches_sent, 1u);
}

TEST_F(Relayed, AFriendThatRelaysForItsFriendsCarriesTheirConnectionsWhenNoConfiguredRelayAnswers) {
  // F serves the relay protocol on its own socket beside its other
  // protocols, and names itself as a relay.
  auto friend_relay = RelayServer::create({});
  auto fo = loopback_options();
  auto f = bind_or_die(std::move(fo));
  endpoints.push_back(f);
  Router r;
  r.accept(std::string(net::relay::ALPN), friend_relay->handler());
  r.accept(kEcho, echo_handler());
  r.start(f, rt.executor());
  f->offer_relay_at(f->local_address());
  const Reachability offered = f->reachability();
  ASSERT_EQ(offered.relays.size(), 1u);
  EXPECT_EQ(offered.relays[0], (RelayAddress{f->node_id(), f->local_address()}));

  // A and B know no working relay of their own (the configured one is gone).
  relay->close();
  auto b = client(log_b, {}, /*echo=*/true);
  auto a = client(log_a);
  // F's record reaches them: they register at F.
  a->set_peer_relays(f->node_id(), offered.relays);
  b->set_peer_relays(f->node_id(), offered.relays);
  ASSERT_TRUE(eventually([&] { return registered(a) && registered(b); }, 8s));
  EXPECT_EQ(a->reachability().relays[0].id, f->node_id());
  // B's record names F: A reaches B through F.
  a->set_peer_relays(b->node_id(), b->reachability().relays);
  auto back = rt.block_on(echo_once(a, b->node_id(), kEcho, std::string(50'000, 'x')));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), std::string(50'000, 'x'));
  EXPECT_GT(friend_relay->stats().forwarded, 0u);
}

}  // namespace
}  // namespace kalvreth::net
