// The node start: identity file, first bind and the fallback to a secondary
// node, local_peer_id in the configuration, the log lines, the start-up task
// with its single "p2p-node-ready", the router's protocols, get_network_stats,
// two instances on one machine finding each other by id, and whom and where
// a node relays for its friends.
#include "services/p2p/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "common/text.hpp"
#include "net/identity.hpp"
#include "net_test_util.hpp"
#include "services/config_manager.hpp"
#include "services/p2p/friend_relay.hpp"
#include "support/test_app.hpp"

namespace kalvreth::p2p {
namespace {

using kalvreth::testing::read_file;
using kalvreth::testing::TestApp;
using kalvreth::testing::write_file;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A port that was free a moment ago.
std::uint16_t free_port() {
  // Binding to port 0 lets the system pick an unused UDP port. The socket closes on return, so the
  // number is free again, but nothing reserves it until a node binds it.
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  return s.local_endpoint().port();
}

// Switches local discovery off, so a node made with these options is found only by an address
// given to the peer. The handlers stay at their defaults unless a test replaces one.
NodeOptions test_options(std::uint16_t port) {
  NodeOptions o;
  o.port = port;
  o.local_discovery.reset();
  return o;
}

// Pairs each log message with its type in the order recorded. Callers match the result with
// ElementsAre, so a missing, extra or reordered line fails the test.
std::vector<std::pair<std::string, std::string>> log_lines(TestApp& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : t.recorder.named("engine-log"))
    out.emplace_back(e.payload["message"].get<std::string>(), e.payload["log_type"].get<std::string>());
  return out;
}

// What the `node` slot holds, taken under its lock.
runtime::Task<std::shared_ptr<Node>> node_in_slot(App& app) {
  // The lock lasts until the coroutine ends. The caller gets its own shared_ptr, which keeps the
  // node alive after the slot is unlocked; nullptr means that the slot is empty.
  auto slot = co_await app.state.node->lock();
  co_return slot->has_value() ? slot->value() : nullptr;
}

// GoogleTest builds a new fixture for each test, so the TestApp and its recorder are not shared
// between tests. Two starts inside one test do share the key file and the configuration.
class NodeStart : public ::testing::Test {
 protected:
  TestApp t;
  std::filesystem::path key_path() const { return t.config_dir() / "node_identity.key"; }

  // Blocks until start_node is done and hands its Result to the test, error text included. The
  // tests of run_start_up have no such Result and read the log, the events and the slot instead.
  Result<std::shared_ptr<Node>> start(NodeOptions o) { return t.runtime.block_on(start_node(t.app, std::move(o))); }
};

TEST_F(NodeStart, FirstRunCreatesTheIdentityAndPublishesTheId) {
  const std::uint16_t port = free_port();
  auto node = start(test_options(port));
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_FALSE(node.value()->is_secondary());
  EXPECT_EQ(node.value()->port(), port);

  const std::string key_text = read_file(key_path());
  // The key is stored as 64 hex digits, that is 32 bytes, with no line break at the end.
  ASSERT_EQ(key_text.size(), 64u);
  auto key = net::read_key_file(key_path());
  ASSERT_TRUE(key.ok());
  // The id is the text of the public key that belongs to the stored key. Key file, running node
  // and configuration must all give the same one.
  const std::string id = key->public_key().to_string();
  EXPECT_EQ(node.value()->node_id().to_string(), id);
  EXPECT_EQ(config_manager::load_config(t.app).local_peer_id, id);
  // The check that only the owner has access to the key file is left out under Wine.
  if (!kalvreth::testing::running_under_wine()) {
    EXPECT_TRUE(kalvreth::testing::is_owner_only_file(key_path()));
  }

  EXPECT_THAT(log_lines(t), ElementsAre(std::make_pair("[P2P] Node started on port " + std::to_string(port) + ": " + id,
                                                       std::string("success"))));
  // The relay protocol too: a node that its friends can reach from outside
  // relays for them.
  EXPECT_THAT(node.value()->protocols(), ElementsAre("kalvreth/chat/1", "kalvreth/inventory/1", "kalvreth/relay/1"));
  // All five permits are free here because no block is being read yet.
  EXPECT_EQ(node.value()->block_read_permits()->available(), 5u);
}

TEST_F(NodeStart, TheIdSurvivesARestartAndAcceptsAnUpperCaseKeyWithLineBreak) {
  const std::uint16_t port = free_port();
  auto first = start(test_options(port));
  ASSERT_TRUE(first.ok()) << first.error();
  const net::NodeId id = first.value()->node_id();
  // Gives up the test's reference before the second start asks for the same port. Only the id is
  // compared below, so the test does not depend on whether the second node gets that port.
  first.value().reset();
  // Same key, other spelling: upper-case digits and a trailing line break. The equal id below
  // proves that the file was parsed and not replaced by a new identity.
  write_file(key_path(), text::to_upper_ascii(read_file(key_path())) + "\n");
  auto second = start(test_options(port));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value()->node_id(), id);
}

TEST_F(NodeStart, BusyPortGivesASecondaryNode) {
  asio::io_context io;
  // The socket has to stay in scope for the whole test: while it holds the port, the node's first
  // bind fails and the fallback runs.
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const std::uint16_t busy = holder.local_endpoint().port();
  auto node = start(test_options(busy));
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_TRUE(node.value()->is_secondary());
  EXPECT_NE(node.value()->port(), busy);
  const std::string id = node.value()->node_id().to_string();
  EXPECT_THAT(log_lines(t),
              ElementsAre(std::make_pair("[P2P] Port " + std::to_string(busy) + " busy. Using random port...",
                                         std::string("info")),
                          std::make_pair("[P2P] Node started (SECONDARY): " + id, std::string("success"))));
  // A secondary node publishes its id in the configuration just as a primary one does.
  EXPECT_EQ(config_manager::load_config(t.app).local_peer_id, id);
}

TEST_F(NodeStart, BadKeyFilesFailTheStartUpTaskAndStayUntouched) {
  struct Case {
    std::string content;
    std::string line;
  };
  // 62 digits are valid hex but make only 31 bytes, so the first case fails on the key's length.
  // With "zz" in front the text has the full 64 characters and fails on its first character
  // instead.
  const std::string hex62(62, 'a');
  const Case cases[] = {
      {hex62, "[P2P] Init Failed: [P2P] Invalid Key"},
      {"zz" + hex62, "[P2P] Init Failed: Invalid character 'z' at position 0"},
  };
  for (const auto& c : cases) {
    // Drops the previous case's error line, since the match below allows exactly one line.
    t.recorder.clear();
    std::filesystem::create_directories(t.config_dir());
    write_file(key_path(), c.content);
    t.runtime.block_on(run_start_up(t.app, test_options(free_port())));
    EXPECT_THAT(log_lines(t), ElementsAre(std::make_pair(c.line, std::string("error"))));
    EXPECT_TRUE(t.recorder.named("p2p-node-ready").empty());
    // A failed start must not overwrite the file: a fresh key would give this node a different id.
    EXPECT_EQ(read_file(key_path()), c.content);
    EXPECT_EQ(t.runtime.block_on(node_in_slot(t.app)), nullptr);
  }
}

TEST_F(NodeStart, StartUpTaskStoresTheNodeThenSaysReadyOnce) {
  // When the event arrives, the slot is already filled: a task that waits for
  // the slot right after the event finds the node.
  t.runtime.block_on(run_start_up(t.app, test_options(free_port())));
  ASSERT_EQ(t.recorder.named("p2p-node-ready").size(), 1u);
  // The event carries no data; a listener that wants the node reads it from the slot.
  EXPECT_TRUE(t.recorder.named("p2p-node-ready")[0].payload.is_null());
  auto node = t.runtime.block_on(node_in_slot(t.app));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->node_id().to_string(), config_manager::load_config(t.app).local_peer_id);
}

TEST_F(NodeStart, NetworkStatsNeedTheNodeAndCountItsTraffic) {
  Dispatcher d(t.app);
  lib::register_commands(d);
  auto before = d.call("get_network_stats", Json::object());
  ASSERT_FALSE(before.ok);
  EXPECT_EQ(before.value, "[P2P] Node not initialized");

  NodeOptions o = test_options(free_port());
  // The echo handler takes the place of the inventory protocol, so the payload crosses the node
  // once in each direction and both counters have to move.
  o.handlers[std::string(INVENTORY_ALPN)] = net::testing::echo_handler();
  t.runtime.block_on(run_start_up(t.app, o));
  std::shared_ptr<Node> node = t.runtime.block_on(node_in_slot(t.app));
  ASSERT_NE(node, nullptr);
  auto peer = net::testing::bind_or_die(net::testing::loopback_options());
  // Discovery is off in these options, so the peer must be told where the node listens before it
  // can connect by id.
  peer->address_book().add_manual(node->node_id(), asio::ip::udp::endpoint(net::testing::kLoopback, node->port()));
  const std::string payload(100000, 's');
  auto echoed =
      t.runtime.block_on(net::testing::echo_once(peer, node->node_id(), std::string(INVENTORY_ALPN), payload));
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed.value(), payload);

  auto after = d.call("get_network_stats", Json::object());
  ASSERT_TRUE(after.ok) << after.value.dump();
  // Lower bounds, not exact values: 100,000 bytes of payload went each way, and the transport adds
  // bytes of its own.
  EXPECT_GE(after.value["bytes_sent"].get<std::uint64_t>(), payload.size());
  EXPECT_GE(after.value["bytes_received"].get<std::uint64_t>(), payload.size());
  EXPECT_EQ(after.value.size(), 2u);
}

// A refused connection is closed right after the handshake, so the close may
// show at any step of the first request; what matters is that it shows, as
// a close by the node, and that no reply came.
runtime::Task<Result<std::string>> first_request_outcome(std::shared_ptr<net::Endpoint> peer, net::NodeId id) {
  auto connecting = peer->connect(id, std::string(INVENTORY_ALPN));
  auto conn = co_await std::move(connecting);
  // The roles are turned round here: the text of a failure is returned as the value, and a reply
  // from the node becomes the Error. An ok result therefore means that the node refused, while a
  // timeout in the caller still shows as an error.
  if (!conn.ok()) co_return conn.error();
  auto s = co_await conn->open_bi();
  if (!s.ok()) co_return s.error();
  (void)co_await s->write_all("LIST|ATS");
  (void)co_await s->finish();
  auto r = co_await s->read_to_end(1024);
  if (r.ok()) co_return Error{"the node answered a stranger: \"" + r.value() + "\""};
  co_return r.error();
}

TEST_F(NodeStart, TheInventoryShieldRefusesAStrangerWhenFriendsOnly) {
  auto config = config_manager::load_config(t.app);
  config.friends_only = true;
  // The only friend has an id of 64 times 'a', which is not the peer's, so the peer counts as a
  // stranger.
  config.friends = {{"someone else", std::string(64, 'a')}};
  ASSERT_TRUE(config_manager::save_config(t.app, config).ok());
  auto node = start(test_options(free_port()));
  ASSERT_TRUE(node.ok()) << node.error();
  auto peer = net::testing::bind_or_die(net::testing::loopback_options());
  peer->address_book().add_manual(node.value()->node_id(),
                                  asio::ip::udp::endpoint(net::testing::kLoopback, node.value()->port()));
  // Removes the start line, so that the match at the end sees the shield's line alone.
  t.recorder.clear();
  auto outcome = t.runtime.block_on(runtime::with_timeout(first_request_outcome(peer, node.value()->node_id()), 10s));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value(), "connection closed by peer");
  const std::string line = "[SHIELD] Connection REJECTED (Non-friend): " + peer->node_id().to_string();
  // The peer can see the close before the node's log line is recorded, so the line is waited for.
  ASSERT_TRUE(t.recorder.wait_for_log(line, 5s));
  EXPECT_THAT(log_lines(t), ElementsAre(std::make_pair(line, std::string("info"))));
}

// The id is all that the caller passes; the endpoint must find the address by itself. Both
// arguments are taken by value, so the coroutine owns them while it is suspended.
runtime::Task<Result<std::string>> echo_by_id(std::shared_ptr<net::Endpoint> from, net::NodeId to) {
  auto r = co_await net::testing::echo_once(from, to, std::string(INVENTORY_ALPN), "found you");
  co_return r;
}

TEST(TwoInstances, FindEachOtherByIdOnTheLocalNetwork) {
  TestApp first;
  TestApp second;
  const std::uint16_t port = free_port();
  NodeOptions o;
  o.port = port;
  o.local_discovery = net::LocalDiscoveryOptions{};
  o.local_discovery->port = free_port();  // a group port of this test only
  o.handlers[std::string(INVENTORY_ALPN)] = net::testing::echo_handler();
  auto a = first.runtime.block_on(start_node(first.app, o));
  ASSERT_TRUE(a.ok()) << a.error();
  // Same preferred port: the second instance becomes the secondary node.
  auto b = second.runtime.block_on(start_node(second.app, o));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE(a.value()->is_secondary());
  EXPECT_TRUE(b.value()->is_secondary());
  EXPECT_NE(a.value()->node_id(), b.value()->node_id());

  // No address given anywhere: only the multicast announcements can tell.
  auto ab = first.runtime.block_on(echo_by_id(a.value()->endpoint(), b.value()->node_id()));
  ASSERT_TRUE(ab.ok()) << ab.error();
  EXPECT_EQ(ab.value(), "found you");
  // The opposite direction runs on the second app's runtime, to which the endpoint of b belongs.
  auto ba = second.runtime.block_on(echo_by_id(b.value()->endpoint(), a.value()->node_id()));
  ASSERT_TRUE(ba.ok()) << ba.error();
  EXPECT_EQ(ba.value(), "found you");
}

// A node offers its relay only where the outside reaches it: the router's
// forwarded port, or an address that a relay or the DHT sees and that is one
// of this computer's own (nothing translates it).
TEST(FriendRelay, TheRelayIsOfferedOnlyWhereTheOutsideReachesThisNode) {
  using asio::ip::make_address;
  using Endpoint = asio::ip::udp::endpoint;
  const std::vector<net::InterfaceAddress> ours = {
      {make_address("20.0.7.7"), make_address("255.0.0.0"), 1500, false, true},
      {make_address("192.168.1.10"), make_address("255.255.255.0"), 1500, false, true},
      {make_address("127.0.0.1"), make_address("255.0.0.0"), 65536, true, false},
  };
  struct Case {
    const char* what;
    std::optional<Endpoint> mapped;
    std::vector<Endpoint> observed;
    std::optional<Endpoint> expected;
  };
  const Endpoint forwarded(make_address("198.51.100.9"), 58364);
  const Endpoint public_own(make_address("20.0.7.7"), 58364);
  const Endpoint translated(make_address("198.51.100.9"), 40000);
  const Case cases[] = {
      {"nothing known", std::nullopt, {}, std::nullopt},
      {"the router forwards a port", forwarded, {translated}, forwarded},
      {"seen at one of our own addresses", std::nullopt, {translated, public_own}, public_own},
      {"seen only behind a router", std::nullopt, {translated}, std::nullopt},
      {"seen at our loopback address", std::nullopt, {Endpoint(make_address("127.0.0.1"), 58364)}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friend_relay::reachable_address(c.mapped, c.observed, ours), c.expected) << c.what;
  }
}

TEST(FriendRelay, OnlyFriendsThatAreNotBlacklistedMayRegister) {
  config_manager::Config config;
  config.friends_only = false;  // a home connection is never an open relay, whatever this says
  config.friends = {{"Ana", "aa"}, {"Bea", "bb"}};
  // Bea is on both lists with the same id; the blacklist wins. The id "cc" below is on neither and
  // is refused even with friends_only off.
  config.blacklist = {{"Bea", "bb"}};
  EXPECT_TRUE(friend_relay::may_register(config, "aa"));
  EXPECT_FALSE(friend_relay::may_register(config, "bb"));
  EXPECT_FALSE(friend_relay::may_register(config, "cc"));
  // This switch turns the relay off for friends too: "aa" was accepted three lines earlier.
  config.relay_for_friends = false;
  EXPECT_FALSE(friend_relay::may_register(config, "aa"));
}

}  // namespace
}  // namespace kalvreth::p2p
