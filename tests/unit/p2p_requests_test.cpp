// The client requests between real nodes on the loopback address: a
// friend's list (sync_with_friend, trigger_swarm_sync), the block delta of
// one file (get_file_delta), and the size and time limits of the replies,
// shown against a test server that answers too much, nothing or never.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "net/stream.hpp"
#include "p2p_test_util.hpp"
#include "services/file_scanner.hpp"
#include "services/inventory_manager.hpp"
#include "services/p2p/client.hpp"
#include "services/p2p/protocol.hpp"

namespace kalvreth::p2p {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using kalvreth::testing::random_bytes;
using kalvreth::testing::write_file;

constexpr std::size_t MiB = 1'048'576;

class Requests : public ::testing::Test {
 protected:
  PeerNode a;  // asks
  PeerNode b;  // the friend that answers
  Dispatcher d{a.app()};

  void SetUp() override {
    lib::register_commands(d);
    a.start();
    b.start();
    a.befriend(b, "Bea");
  }

  CommandReply call(const std::string& name, Json args) { return d.call(name, std::move(args)); }
  std::string error_of(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << " " << r.serialised();
    return r.as_json().is_string() ? r.as_json().get<std::string>() : r.serialised();
  }
  Json cached(PeerNode& node, const std::string& game) {
    return Json::parse(*node.t.runtime.block_on(inventory_manager::cached_json(node.app(), game)));
  }
};

TEST_F(Requests, SyncWithFriendReturnsTheFriendsList) {
  write_file(b.ats() / "one.scs", "one");
  write_file(b.ats() / "two.zip", random_bytes(3 * MiB / 2, 7));
  write_file(b.ets2() / "three.scs", "three");
  b.refresh_inventory();
  for (const std::string game : {"ATS", "ETS2"}) {
    auto reply = call("sync_with_friend", {{"peerId", b.id()}, {"game", game}});
    ASSERT_TRUE(reply.ok) << reply.serialised();
    EXPECT_EQ(reply.as_json(), cached(b, game)) << game;
  }
  EXPECT_EQ(call("sync_with_friend", {{"peerId", b.id()}, {"game", "ATS"}}).as_json().size(), 2u);
}

TEST_F(Requests, SyncWithFriendErrors) {
  PeerNode c;
  c.start();
  a.learn_address_of(c);
  const std::string offline = c.id();
  c.stop();
  const std::string fetch_failed = "[P2P] Fetch failed: ";
  // Offline, and a game the friend does not answer (an empty reply is no list).
  for (const auto& [peer, game] : {std::pair{offline, std::string("ATS")}, std::pair{b.id(), std::string("ats")}}) {
    const std::string error = error_of("sync_with_friend", {{"peerId", peer}, {"game", game}});
    EXPECT_TRUE(error.starts_with(fetch_failed)) << error;
    EXPECT_GT(error.size(), fetch_failed.size()) << error;
  }
  EXPECT_EQ(error_of("sync_with_friend", {{"peerId", "nope"}, {"game", "ATS"}}),
            "[P2P] Invalid ID: " + net::parse_node_id("nope").error());
}

TEST_F(Requests, SwarmSyncReportsEachFriendThatAnswers) {
  write_file(b.ats() / "one.scs", "one");
  b.refresh_inventory();
  PeerNode c;
  c.start();
  a.befriend(c, "Cid");
  c.stop();
  // The friend's id is reported as stored, here in upper case; an entry that
  // is no node id is skipped.
  const std::string stored_b = upper(b.id());
  a.edit_config([&](config_manager::Config& config) {
    for (auto& f : config.friends)
      if (f.peer_id == b.id()) f.peer_id = stored_b;
    config.friends.push_back({"Broken", "not-a-node-id"});
  });

  a.t.recorder.clear();
  const auto start = std::chrono::steady_clock::now();
  auto reply = call("trigger_swarm_sync", {{"game", "ATS"}});
  // The command only starts the requests: it does not wait for the friend
  // that never answers (its connect alone takes five seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.as_json().is_null());
  ASSERT_TRUE(a.t.recorder.wait_for("peer-inventory-ready", 1, 9s));
  // Long enough for the offline friend's request to have given up.
  std::this_thread::sleep_until(start + client::LIST_TIME_LIMIT + 1s);
  const auto events = a.t.recorder.named("peer-inventory-ready");
  ASSERT_EQ(events.size(), 1u);
  const Json expected = {{"game", "ATS"}, {"peer_id", stored_b}, {"files", cached(b, "ATS")}};
  EXPECT_EQ(events[0].payload.dump(), expected.dump());
  // A friend that does not answer leaves no trace.
  EXPECT_TRUE(a.t.recorder.log_messages().empty());
}

TEST_F(Requests, FileDeltaCountsEqualBlocksAtTheSameIndex) {
  const std::string remote = random_bytes(7 * MiB / 2, 11);  // four blocks, the last one half full
  write_file(b.ats() / "d.scs", remote);
  write_file(b.ats() / "empty.scs", "");
  const std::string aligned = random_bytes(2 * MiB, 12);
  write_file(b.ats() / "aligned.scs", aligned);
  auto changed_block = [&](std::size_t index) {
    std::string s = remote;
    s[index * MiB + 5] = static_cast<char>(s[index * MiB + 5] ^ 0x5A);
    return s;
  };
  struct Case {
    std::string name;
    std::string filename;                      // as asked
    std::map<std::string, std::string> local;  // files in a's ATS folder
    float percent;
  };
  const std::vector<Case> cases = {
      {"first three equal", "d.scs", {{"d.scs", changed_block(3)}}, 75.0F},
      {"second block differs", "d.scs", {{"d.scs", changed_block(1)}}, 75.0F},
      {"identical", "d.scs", {{"d.scs", remote}}, 100.0F},
      {"missing locally", "d.scs", {}, 0.0F},
      {"only the first two blocks", "d.scs", {{"d.scs", remote.substr(0, 2 * MiB)}}, 50.0F},
      {"longer local copy", "aligned.scs", {{"aligned.scs", aligned + std::string(MiB, 'x')}}, 100.0F},
      {"a part file counts", "d.scs", {{"d.scs.part", remote.substr(0, 2 * MiB) + std::string(MiB, '\0')}}, 50.0F},
      {"the complete file wins over its part file",
       "d.scs",
       {{"d.scs", changed_block(3)}, {"d.scs.part", remote}},
       75.0F},
      {"asked with a path", "sub/d.scs", {{"d.scs", changed_block(3)}}, 75.0F},
      {"empty on the friend's side", "empty.scs", {}, 100.0F},
      {"empty on the friend's side, other local content", "empty.scs", {{"empty.scs", "local"}}, 100.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(a.ats());
    fs::create_directories(a.ats());
    for (const auto& [name, content] : c.local) write_file(a.ats() / name, content);
    auto reply = call("get_file_delta", {{"peerId", b.id()}, {"game", "ATS"}, {"filename", c.filename}});
    ASSERT_TRUE(reply.ok) << reply.serialised();
    ASSERT_TRUE(reply.as_json().is_number()) << reply.serialised();
    EXPECT_FLOAT_EQ(reply.as_json().get<float>(), c.percent);
  }
  // The game decides the local folder too: the friend's ETS2 copy against
  // this node's ETS2 folder.
  write_file(b.ets2() / "e.scs", remote);
  write_file(a.ets2() / "e.scs", changed_block(0));
  auto ets2 = call("get_file_delta", {{"peerId", b.id()}, {"game", "ETS2"}, {"filename", "e.scs"}});
  ASSERT_TRUE(ets2.ok) << ets2.serialised();
  EXPECT_FLOAT_EQ(ets2.as_json().get<float>(), 75.0F);
}

TEST_F(Requests, FileDeltaErrors) {
  // The friend answers a missing file with no bytes: the file is not there.
  const std::string missing =
      error_of("get_file_delta", {{"peerId", b.id()}, {"game", "ATS"}, {"filename", "missing.scs"}});
  EXPECT_EQ(missing, "[P2P] File not available from Bea: missing.scs");
  EXPECT_EQ(error_of("get_file_delta", {{"peerId", "zz"}, {"game", "ATS"}, {"filename", "d.scs"}}),
            "[P2P] Invalid ID: " + net::parse_node_id("zz").error());
}

// ---- a server that breaks the limits

// A valid one-record list of exactly the INFO limit's length.
const std::string kExactHead = R"([{"name":")";
const std::string kExactTail = R"(","size":0,"hash":"","state":"local","owners":null,"blocks":[]}])";
const std::size_t kExactNameSize = client::INFO_REPLY_LIMIT - kExactHead.size() - kExactTail.size();

// What the test server answers, by the file name (or, for LIST, game) field.
std::string oversized_reply(const std::vector<std::string>& fields) {
  const std::string& verb = fields[0];
  const std::string name = verb == "LIST" ? (fields.size() > 1 ? fields[1] : "") : (fields.size() > 2 ? fields[2] : "");
  if (name == "empty") return "";
  if (verb == "LIST" && name == "over") return std::string(client::LIST_REPLY_LIMIT + 1, '[');
  if (verb == "INFO" && name == "over") return std::string(client::INFO_REPLY_LIMIT + 1, '[');
  if (verb == "INFO" && name == "no-records") return "[]";
  if (verb == "INFO" && name == "no-blocks") {
    return R"([{"name":"no-blocks","size":5,"hash":"h","state":"local","owners":null,"blocks":null}])";
  }
  if (verb == "INFO" && name == "exact") {
    return kExactHead + std::string(kExactNameSize, 'n') + kExactTail;
  }
  if (verb == "DATA" && name == "over") return std::string(client::DATA_REPLY_LIMIT + 1, 'd');
  if (verb == "DATA" && name == "exact") return std::string(client::DATA_REPLY_LIMIT, 'd');
  return "unexpected";
}

Task<void> serve_oversized_stream(net::Stream stream) {
  auto reading = stream.read_to_end(protocol::MAX_REQUEST_BYTES);
  auto request = co_await std::move(reading);
  if (!request.ok()) co_return;
  const auto fields = protocol::split_request(request.value());
  if (fields.back() == "silent" || (fields.size() > 2 && fields[2] == "silent")) {
    // Never answers; holds the stream until the asker gives up.
    auto waiting = stream.stopped();
    (void)co_await std::move(waiting);
    co_return;
  }
  const std::string reply = oversized_reply(fields);
  auto writing = stream.write_all(reply);
  if (!(co_await std::move(writing)).ok()) co_return;
  auto finishing = stream.finish();
  (void)co_await std::move(finishing);
  auto delivered = stream.stopped();
  (void)co_await std::move(delivered);
}

Task<void> serve_oversized(net::Connection connection) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = connection.accept_bi();
    auto stream = co_await std::move(accepting);
    if (!stream.ok()) co_return;
    asio::co_spawn(executor, serve_oversized_stream(std::move(stream).value()), asio::detached);
  }
}

class ReplyLimits : public ::testing::Test {
 protected:
  PeerNode a;
  PeerNode server;
  Dispatcher d{a.app()};
  net::Connection connection;

  void SetUp() override {
    lib::register_commands(d);
    a.start();
    NodeOptions options;
    options.handlers[std::string(INVENTORY_ALPN)] = [](net::Connection c) { return serve_oversized(std::move(c)); };
    server.start(std::move(options));
    a.befriend(server);
    auto connected =
        a.t.runtime.block_on(connect_to(a.node()->endpoint(), server.node()->node_id(), std::string(INVENTORY_ALPN)));
    ASSERT_TRUE(connected.ok()) << connected.error();
    connection = connected.value();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return a.t.runtime.block_on(std::move(task));
  }
};

TEST_F(ReplyLimits, InfoRepliesOverOneMebibyteFail) {
  auto over = run(client::fetch_file_info(connection, "ATS", "over"));
  EXPECT_FALSE(over.ok());
  auto exact = run(client::fetch_file_info(connection, "ATS", "exact"));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->name, std::string(kExactNameSize, 'n'));
  // No record and no reply at all both mean the friend lacks the file; the
  // friend is named as the caller says, or by its id.
  auto none = run(client::fetch_file_info(connection, "ATS", "no-records"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "[P2P] File not available from " + server.id() + ": no-records");
  auto empty = run(client::fetch_file_info(connection, "ATS", "empty", "Sol"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "[P2P] File not available from Sol: empty");
  // Connecting first, the same limit.
  auto remote = run(client::fetch_remote_file_info(a.node()->endpoint(), server.node()->node_id(), "ATS", "over"));
  EXPECT_FALSE(remote.ok());
}

TEST_F(ReplyLimits, DataRepliesOverOneMebibyteAndOneKibibyteFail) {
  auto over = run(client::fetch_block(connection, "ATS", "over", 0));
  EXPECT_FALSE(over.ok());
  auto exact = run(client::fetch_block(connection, "ATS", "exact", 0));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size(), client::DATA_REPLY_LIMIT);
  // A refusal is zero bytes, not an error.
  auto empty = run(client::fetch_block(connection, "ATS", "empty", 0));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value(), "");
}

TEST_F(ReplyLimits, ListRepliesOverTenMebibytesFail) {
  auto over = run(client::fetch_inventory(a.node()->endpoint(), server.node()->node_id(), "over"));
  EXPECT_FALSE(over.ok());
  auto empty = run(client::fetch_inventory(a.node()->endpoint(), server.node()->node_id(), "empty"));
  EXPECT_FALSE(empty.ok());
}

TEST_F(ReplyLimits, AnInfoThatIsNeverAnsweredFailsAfterFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  auto silent = run(client::fetch_file_info(connection, "ATS", "silent"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), runtime::timeout_message(client::INFO_TIME_LIMIT));
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 7s);
  // The connection is still good for the next request.
  auto exact = run(client::fetch_block(connection, "ATS", "exact", 0));
  ASSERT_TRUE(exact.ok()) << exact.error();
}

TEST_F(ReplyLimits, FileDeltaNeedsTheFriendsBlockListInTime) {
  auto lacks = d.call("get_file_delta", {{"peerId", server.id()}, {"game", "ATS"}, {"filename", "no-blocks"}});
  ASSERT_FALSE(lacks.ok);
  EXPECT_EQ(lacks.as_json(), "[P2P] Remote lacks blocks");

  const auto start = std::chrono::steady_clock::now();
  auto silent = d.call("get_file_delta", {{"peerId", server.id()}, {"game", "ATS"}, {"filename", "silent"}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.ok);
  EXPECT_EQ(silent.as_json(), runtime::timeout_message(client::INFO_TIME_LIMIT));
  EXPECT_LE(took, 7s);
}

}  // namespace
}  // namespace kalvreth::p2p
