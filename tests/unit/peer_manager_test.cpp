// The heartbeat: which friends a pass reports (reachable ones, in the
// configuration's order, as stored), what it leaves out (invalid ids, friends
// that are gone), friends whose shield refuses us, the silent cases (no node,
// no friends), and the start with the node. Real nodes on the loopback address
// of a private network namespace.
#include "services/peer_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "net/discovery.hpp"
#include "net/identity.hpp"
#include "services/p2p/node.hpp"
#include "support/peer_nodes.hpp"

namespace kalvreth::peer_manager {
namespace {

using kalvreth::testing::PeerNode;
using kalvreth::testing::TestApp;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

std::vector<Json> heartbeats(TestApp& t) {
  std::vector<Json> out;
  for (const auto& e : t.recorder.named("p2p-heartbeat")) out.push_back(e.payload);
  return out;
}

void run_pass(PeerNode& node) {
  node.t.runtime.block_on(run_heartbeat_pass(node.app()));
}

Json reached(std::initializer_list<std::string> ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(Json::array({id, true}));
  return out;
}

TEST(Heartbeat, WithoutFriendsNothingIsEmitted) {
  PeerNode me;
  me.start();
  run_pass(me);
  EXPECT_THAT(heartbeats(me.t), IsEmpty());
}

TEST(Heartbeat, WithoutANodeNothingIsEmitted) {
  PeerNode me;
  PeerNode buddy;
  me.start();
  buddy.start();
  me.befriend(buddy);
  me.stop();
  run_pass(me);
  EXPECT_THAT(heartbeats(me.t), IsEmpty());
  EXPECT_THAT(buddy.t.recorder.log_messages(),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("Incoming connection"))));
}

TEST(Heartbeat, FriendsWithoutAValidIdGiveAnEmptyList) {
  PeerNode me;
  me.start();
  me.edit_config([](config_manager::Config& c) {
    c.friends = {{"typo", "not-a-node-id"}, {"spaces", " " + std::string(64, 'a') + " "}};
  });
  run_pass(me);
  ASSERT_EQ(heartbeats(me.t).size(), 1u);
  EXPECT_EQ(heartbeats(me.t)[0], Json::array());
}

TEST(Heartbeat, ReportsTheReachableFriendsInOrderAsStored) {
  PeerNode me;
  PeerNode first;
  PeerNode gone;
  PeerNode last;
  for (PeerNode* n : {&me, &first, &gone, &last}) n->start();
  me.befriend(first, "first");
  me.edit_config([](config_manager::Config& c) { c.friends.push_back({"typo", "not-a-node-id"}); });
  me.befriend(gone, "gone");
  me.befriend(last, "last");
  // Stored in upper case: still the same node, reported as stored.
  const std::string last_as_stored = text::to_upper_ascii(last.id());
  me.edit_config([&](config_manager::Config& c) { c.friends.back().peer_id = last_as_stored; });
  gone.stop();

  run_pass(me);

  ASSERT_EQ(heartbeats(me.t).size(), 1u);
  EXPECT_EQ(heartbeats(me.t)[0], reached({first.id(), last_as_stored}));
  // Each probe is an ordinary inventory connection on the friend's side.
  EXPECT_TRUE(first.t.recorder.wait_for_log("[P2P] Incoming connection from " + me.id(), 5s));
  EXPECT_TRUE(last.t.recorder.wait_for_log("[P2P] Incoming connection from " + me.id(), 5s));
  // Nothing is logged on our side.
  EXPECT_THAT(me.t.recorder.log_messages(), ::testing::Not(::testing::Contains(::testing::HasSubstr("[PEER]"))));
}

TEST(Heartbeat, AFriendWhoseShieldRefusesUsIsStillReported) {
  struct Case {
    const char* label;
    std::function<void(config_manager::Config&, const std::string& my_id)> refuse;
    std::string shield_line;
  };
  const Case cases[] = {
      {"blacklisted",
       [](config_manager::Config& c, const std::string& id) {
         c.blacklist.push_back({"me", id});
       },
       "[SHIELD] Connection BLOCKED (Blacklist): "},
      {"not among its friends", [](config_manager::Config& c, const std::string&) { c.friends_only = true; },
       "[SHIELD] Connection REJECTED (Non-friend): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PeerNode me;
    PeerNode strict;
    me.start();
    strict.start();
    me.befriend(strict);
    const std::string my_id = me.id();
    strict.edit_config([&](config_manager::Config& config) { c.refuse(config, my_id); });

    run_pass(me);

    EXPECT_EQ(heartbeats(me.t), std::vector<Json>{reached({strict.id()})});
    EXPECT_TRUE(strict.t.recorder.wait_for_log(c.shield_line + my_id, 5s));
  }
}

// A discovery service that is asked and never finds anything.
struct SilentDiscovery final : net::Discovery {
  void publish(std::uint16_t, const std::vector<asio::ip::address>&) override {}
  void resolve(const net::NodeId& id) override {
    std::lock_guard g(mu);
    asked.push_back(id);
  }
  void close() override {}
  std::mutex mu;
  std::vector<net::NodeId> asked;
};

TEST(Heartbeat, AFriendNobodyKnowsAnAddressOfIsAskedForButNotDialled) {
  PeerNode me;
  PeerNode buddy;
  me.start();
  buddy.start();
  me.befriend(buddy, "known");
  auto discovery = std::make_shared<SilentDiscovery>();
  me.node()->endpoint()->add_discovery(discovery);
  const net::NodeId offline = net::generate_secret_key()->public_key();
  me.edit_config([&](config_manager::Config& c) { c.friends.push_back({"offline", offline.to_string()}); });

  const auto started = std::chrono::steady_clock::now();
  run_pass(me);
  // A dial of the offline friend would have waited the whole connect bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(heartbeats(me.t), std::vector<Json>{reached({buddy.id()})});
  std::lock_guard g(discovery->mu);
  EXPECT_THAT(discovery->asked, ::testing::Contains(offline));
}

TEST(Heartbeat, TheLoopSaysItStartedAndRepeatsItsPass) {
  PeerNode me;
  PeerNode buddy;
  me.start();
  buddy.start();
  me.befriend(buddy);
  me.t.runtime.spawn(run_heartbeat(me.app(), 20ms));
  ASSERT_TRUE(me.t.recorder.wait_for("p2p-heartbeat", 2, 20s));
  // One start line, before the first pass.
  std::vector<std::string> order;
  for (const auto& e : me.t.recorder.events()) {
    if (e.name == "p2p-heartbeat") order.push_back("pass");
    if (e.name == "engine-log" && e.payload["message"].get<std::string>().rfind("[PEER]", 0) == 0)
      order.push_back(e.payload["message"].get<std::string>() + " " + e.payload["log_type"].get<std::string>());
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "[PEER] Heartbeat started (30s) info");
  EXPECT_EQ(std::count(order.begin(), order.end(), order[0]), 1);
  EXPECT_EQ(heartbeats(me.t)[1], reached({buddy.id()}));
}

TEST(Heartbeat, StartsWithTheNode) {
  TestApp t;
  p2p::NodeOptions options;
  options.bind_address = "127.0.0.1";
  options.port = kalvreth::testing::free_udp_port();
  options.local_discovery.reset();
  t.runtime.block_on(p2p::run_start_up(t.app, options));
  EXPECT_EQ(t.recorder.named("p2p-node-ready").size(), 1u);
  EXPECT_TRUE(t.recorder.wait_for_log("[PEER] Heartbeat started (30s)", 5s));
  // The first pass comes a whole period later.
  EXPECT_THAT(heartbeats(t), IsEmpty());
}

}  // namespace
}  // namespace kalvreth::peer_manager
