// Chat between real nodes on the loopback address: what a receiver makes of a
// payload (split at the first bar, sender taken from the connection), the
// payload size limit, the shield on the receiving side, and send_chat through
// the command dispatcher with the histories of both sides.
#include <gtest/gtest.h>

#include <regex>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "net/identity.hpp"
#include "p2p_test_util.hpp"
#include "services/chat_history.hpp"
#include "support/test_app.hpp"

namespace kalvreth::p2p {
namespace {

using namespace testing;
using kalvreth::testing::TestApp;

// Sends one raw payload as a chat message and waits until the receiver has
// taken or refused it.
Task<Result<net::SendOutcome>> send_raw_chat(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id,
                                             std::string payload) {
  auto connecting = connect_to(std::move(endpoint), id, std::string(CHAT_ALPN));
  auto connection = co_await std::move(connecting);
  // The prefix tells a connection that never came up from a failure on the stream later.
  if (!connection.ok()) co_return Error{"connect: " + connection.error()};
  auto opening = connection->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) co_return Error{stream.error()};
  auto writing = stream->write_all(payload);
  if (auto written = co_await std::move(writing); !written.ok()) co_return Error{written.error()};
  // Marks the end of the payload. Without it the receiver could not tell a whole message from one
  // that is still arriving.
  auto finishing = stream->finish();
  if (auto finished = co_await std::move(finishing); !finished.ok()) co_return Error{finished.error()};
  auto waiting = stream->stopped();
  co_return co_await std::move(waiting);
}

// Accepts a 24-hour time with two digits in each part: 23:59:59 matches, 24:00:00 and 7:05:09 do
// not.
bool is_hms(const std::string& s) {
  static const std::regex hms("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$");
  return std::regex_match(s, hms);
}

// Reads the history anew on each call, so it can be polled inside eventually().
std::vector<chat_history::ChatPayload> history(PeerNode& node) {
  return chat_history::get_chat_history(node.app());
}

// The receiver is a whole node with its own app, while the sender is a bare endpoint. That lets a
// test send payloads that the send_chat command would not produce.
class ChatReceiver : public ::testing::Test {
 protected:
  PeerNode receiver;
  std::shared_ptr<net::Endpoint> sender;
  std::string sender_id;

  void SetUp() override {
    receiver.start();
    sender = client_of(receiver);
    sender_id = sender->node_id().to_string();
    receiver.t.recorder.clear();  // the start line
  }

  // Without a second argument the message comes from the fixture's sender. The timeout turns a
  // receiver that never answers into an error instead of a test that hangs.
  Result<net::SendOutcome> send(const std::string& payload, std::shared_ptr<net::Endpoint> from = nullptr) {
    auto task = send_raw_chat(from ? from : sender, receiver.node()->node_id(), payload);
    return receiver.t.runtime.block_on(runtime::with_timeout(std::move(task), 10s));
  }

  std::vector<Json> received() {
    std::vector<Json> out;
    for (const auto& e : receiver.t.recorder.named("chat-message-received")) out.push_back(e.payload);
    return out;
  }
};

TEST_F(ChatReceiver, PayloadsBecomeRecordsSplitAtTheFirstBar) {
  struct Case {
    std::string payload;
    std::string message;
  };
  // Only the first bar splits: in "a||b" it is the one after the a, which leaves "|b" as the
  // message. Without a bar the whole text counts as the nickname and the message is empty, yet it
  // is still delivered. A byte that is not valid UTF-8, such as FF, becomes U+FFFD (EF BF BD), and
  // a bad nickname does not cost the message.
  const std::vector<Case> cases = {
      {"M\xC3\x8D|hello | world", "hello | world"},
      {"no bar at all", ""},
      {"|", ""},
      {"Ana|", ""},
      {"|only the message", "only the message"},
      {"a||b", "|b"},
      {"N|caf\xC3\xA9", "caf\xC3\xA9"},
      {"N|\xFF!", "\xEF\xBF\xBD!"},
      {"\xFF|after a bad nickname", "after a bad nickname"},
      {"N|line one\nline two", "line one\nline two"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.payload);
    auto sent = send(c.payload);
    ASSERT_TRUE(sent.ok()) << sent.error();
    // Waiting for event i + 1 before the next send keeps the events in the order of the cases, so
    // index i fits both lists here and in the stored file below.
    ASSERT_TRUE(receiver.t.recorder.wait_for("chat-message-received", i + 1, 5s));
    const Json event = received()[i];
    // The nickname is never shown: sender and peer_id are the connection's id.
    ASSERT_EQ(event.size(), 4u) << event.dump();
    // One iterator walks through the object, so these four lines check the order of the keys as
    // well as their names.
    auto key = event.begin();
    EXPECT_EQ(key.key(), "sender");
    EXPECT_EQ((++key).key(), "message");
    EXPECT_EQ((++key).key(), "timestamp");
    EXPECT_EQ((++key).key(), "peer_id");
    EXPECT_EQ(event["sender"], sender_id);
    EXPECT_EQ(event["message"], c.message);
    EXPECT_TRUE(is_hms(event["timestamp"].get<std::string>())) << event.dump();
    EXPECT_EQ(event["peer_id"], sender_id);
  }
  // Every record is stored in the sender's history file, oldest first.
  const auto file = config_manager::chats_dir(receiver.app()) / (sender_id + ".json");
  // The event may arrive before the record is on disk, so the history is polled until all records
  // are there and only then is the file parsed.
  ASSERT_TRUE(eventually([&] { return history(receiver).size() == cases.size(); }));
  auto stored = chat_history::payloads_from_json(Json::parse(kalvreth::testing::read_file(file)));
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*stored)[i].message, cases[i].message);
    EXPECT_EQ((*stored)[i].sender, sender_id);
    EXPECT_EQ((*stored)[i].peer_id, sender_id);
    // The stored record and the event must be the same JSON, timestamp included, so the time may
    // not be taken twice.
    EXPECT_EQ(chat_history::to_json((*stored)[i]), received()[i]);
  }
  EXPECT_TRUE(receiver.t.recorder.log_messages().empty());
}

TEST_F(ChatReceiver, EmptyAndOversizedPayloadsAreDropped) {
  // The limit covers the whole payload: 2 bytes for "N|" and 65,534 letters make exactly 65,536.
  // The next string has one letter more and is the smallest that is too long.
  const std::string at_limit = "N|" + std::string(65'536 - 2, 'a');
  const std::string over_limit = "N|" + std::string(65'536 - 1, 'b');
  ASSERT_EQ(at_limit.size(), 65'536u);
  ASSERT_EQ(over_limit.size(), 65'537u);
  // Dropped ones first, then the one at the limit, which must arrive alone.
  (void)send(over_limit);
  (void)send("");
  // Only this send has to succeed. The results of the two before it are ignored, since what counts
  // for them is that no message appears.
  auto sent = send(at_limit);
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(receiver.t.recorder.wait_for("chat-message-received", 1, 5s));
  ASSERT_TRUE(eventually([&] { return history(receiver).size() == 1; }));
  // Gives a wrongly accepted payload time to show up; counting at once could pass too early.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0]["message"].get<std::string>().size(), 65'534u);
  ASSERT_EQ(history(receiver).size(), 1u);
  // The letter tells which payload came through: 'a' is the one at the limit, 'b' the one above
  // it.
  EXPECT_EQ(history(receiver)[0].message, std::string(65'534, 'a'));
}

TEST_F(ChatReceiver, TheShieldDropsMessagesSilently) {
  // A second sender that every configuration below accepts: once its message
  // is in, the first sender's has been dealt with too.
  auto witness = client_of(receiver);
  const std::string witness_id = witness->node_id().to_string();
  struct Case {
    std::string name;
    std::vector<std::string> friends;
    std::vector<std::string> blacklist;
    bool friends_only;
    bool delivered;
  };
  // The blacklist wins over the friends list. Spaces and tabs around a configured id are ignored,
  // but case is not: an upper-case friend is no friend, and an upper-case blacklist entry blocks
  // nobody.
  const std::vector<Case> cases = {
      {"stranger, friends only off", {}, {}, false, true},
      {"blacklisted", {}, {"{id}"}, false, false},
      {"blacklisted friend", {"{id}"}, {"  {id} "}, false, false},
      {"stranger, friends only on", {}, {}, true, false},
      {"padded friend, friends only on", {" {id}\t"}, {}, true, true},
      {"upper-case friend, friends only on", {"{ID}"}, {}, true, false},
      {"upper-case blacklist entry", {}, {"{ID}"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = receiver.config();
    config.friends = {{"witness", witness_id}};
    config.blacklist.clear();
    for (auto id : c.friends) {
      // Puts the sender's real id, known only at run time, in place of {id}, and its upper-case
      // form in place of {ID}. The patterns are case-sensitive, so the first replacement leaves
      // {ID} alone.
      id = std::regex_replace(std::regex_replace(id, std::regex("\\{id\\}"), sender_id), std::regex("\\{ID\\}"),
                              upper(sender_id));
      config.friends.push_back({"f", id});
    }
    for (auto id : c.blacklist) {
      id = std::regex_replace(std::regex_replace(id, std::regex("\\{id\\}"), sender_id), std::regex("\\{ID\\}"),
                              upper(sender_id));
      config.blacklist.push_back({"b", id});
    }
    config.friends_only = c.friends_only;
    // The receiver is not restarted between cases, so its shield has to go by the new file for the
    // next message.
    write_config_file(receiver, config);
    // The first case delivers and leaves a history file for the sender. It must be gone before the
    // next case, which checks that no such file exists.
    chat_history::clear_chat_history(receiver.app());
    receiver.t.recorder.clear();

    (void)send("S|from the sender");
    ASSERT_TRUE(send("W|from the witness", witness).ok());
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : history(receiver))
        if (r.peer_id == witness_id) return true;
      return false;
    }));
    std::this_thread::sleep_for(200ms);

    std::vector<std::string> senders;
    for (const auto& e : received()) senders.push_back(e["sender"].get<std::string>());
    std::vector<std::string> stored;
    for (const auto& r : history(receiver)) stored.push_back(r.sender);
    // The ids differ from run to run and the order of the two messages is not under test, so all
    // three lists are sorted before they are compared.
    std::sort(senders.begin(), senders.end());
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected = {witness_id};
    if (c.delivered) expected.push_back(sender_id);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(senders, expected);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(std::filesystem::exists(config_manager::chats_dir(receiver.app()) / (sender_id + ".json")), c.delivered);
    // A dropped chat message leaves no log line, unlike a refused inventory connection, which the
    // shield reports.
    EXPECT_TRUE(receiver.t.recorder.log_messages().empty());
  }
}

// ---- sending through the command

class ChatCommand : public ::testing::Test {
 protected:
  PeerNode a;
  PeerNode b;
  // Bound to a's app, so the commands act as a. It must stay declared after a, because members are
  // initialised in the order of their declaration.
  Dispatcher d{a.app()};

  void SetUp() override {
    lib::register_commands(d);
    a.start();
    b.start();
    a.befriend(b, "Bea");
  }

  CommandReply send_chat(const std::string& peer_id, const std::string& nickname, const std::string& message) {
    return d.call("send_chat", {{"peerId", peer_id}, {"nickname", nickname}, {"message", message}});
  }
};

TEST_F(ChatCommand, DeliversAndStoresOnBothSides) {
  auto reply = send_chat(b.id(), "Ana", "hola | mundo");
  ASSERT_TRUE(reply.ok) << reply.serialised();
  EXPECT_TRUE(reply.as_json().is_null());

  ASSERT_TRUE(b.t.recorder.wait_for("chat-message-received", 1, 5s));
  const Json event = b.t.recorder.named("chat-message-received")[0].payload;
  EXPECT_EQ(event["sender"], a.id());
  EXPECT_EQ(event["message"], "hola | mundo");
  EXPECT_EQ(event["peer_id"], a.id());
  ASSERT_TRUE(eventually([&] { return history(b).size() == 1; }));
  // The nickname "Ana" does not reach b's record: sender and peer_id are both the id of a, and the
  // time is the one from the event.
  EXPECT_EQ(history(b)[0],
            (chat_history::ChatPayload{a.id(), "hola | mundo", event["timestamp"].get<std::string>(), a.id()}));

  // The sender's own record: "YO|" and the nickname, the peer id as given.
  const auto mine = history(a);
  // No waiting on this side: the record is already stored when the command replies.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].sender, "YO|Ana");
  EXPECT_EQ(mine[0].message, "hola | mundo");
  EXPECT_TRUE(is_hms(mine[0].timestamp)) << mine[0].timestamp;
  EXPECT_EQ(mine[0].peer_id, b.id());
  EXPECT_TRUE(std::filesystem::exists(config_manager::chats_dir(a.app()) / (b.id() + ".json")));
  auto listed = d.call("get_chat_history", Json::object());
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.as_json().size(), 1u);
  EXPECT_EQ(listed.as_json()[0], chat_history::to_json(mine[0]));
}

TEST_F(ChatCommand, TheRecordKeepsThePeerIdAsGiven) {
  // An upper-case id still reaches b, but the record keeps the caller's spelling instead of the
  // normal lower-case form.
  const std::string given = upper(b.id());
  auto reply = send_chat(given, "Ana", "shouting id");
  ASSERT_TRUE(reply.ok) << reply.serialised();
  ASSERT_TRUE(b.t.recorder.wait_for("chat-message-received", 1, 5s));
  const auto mine = history(a);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].peer_id, given);
}

TEST_F(ChatCommand, AnOfflineFriendFailsWithinFiveSecondsAndTheMessageStays) {
  const std::string offline = b.id();
  b.stop();
  const auto start = std::chrono::steady_clock::now();
  auto reply = send_chat(offline, "Ana", "are you there?");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok);
  ASSERT_TRUE(reply.as_json().is_string());
  EXPECT_FALSE(reply.as_json().get<std::string>().empty());
  // Five seconds for the attempt and 1.5 seconds of slack for a slow machine.
  EXPECT_LE(took, 6500ms);
  const auto mine = history(a);
  // The message is kept although the command failed.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].sender, "YO|Ana");
  EXPECT_EQ(mine[0].message, "are you there?");
  EXPECT_EQ(mine[0].peer_id, offline);
}

TEST_F(ChatCommand, ARefusingReceiverDoesNotTellTheSender) {
  b.edit_config([&](config_manager::Config& c) { c.blacklist.push_back({"Ana", a.id()}); });
  auto reply = send_chat(b.id(), "Ana", "you will not see this");
  // The command reports success and a keeps its record although b drops the message, so a
  // blacklisted sender learns nothing from the reply.
  ASSERT_TRUE(reply.ok) << reply.serialised();
  EXPECT_EQ(history(a).size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(b.t.recorder.named("chat-message-received").empty());
  EXPECT_TRUE(history(b).empty());
}

TEST_F(ChatCommand, InvalidIdsFailBeforeAnythingIsStored) {
  // Too short and not hex, the full 64 characters with a bad last one, a real id behind a space,
  // and an empty string. The space shows that ids are not trimmed here, unlike the entries of the
  // friends list and the blacklist.
  for (const std::string& id : {std::string("xyz"), std::string(63, 'a') + "g", " " + b.id(), std::string()}) {
    auto reply = send_chat(id, "Ana", "never stored");
    ASSERT_FALSE(reply.ok) << id;
    EXPECT_EQ(reply.as_json(), "[P2P] Invalid ID: " + net::parse_node_id(id).error()) << id;
  }
  EXPECT_TRUE(history(a).empty());
  EXPECT_TRUE(b.t.recorder.named("chat-message-received").empty());
}

TEST(ChatWithoutNode, FailsAndStoresNothing) {
  TestApp t;
  Dispatcher d{t.app};
  lib::register_commands(d);
  auto reply = d.call("send_chat", {{"peerId", std::string(64, 'a')}, {"nickname", "Ana"}, {"message", "hi"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.as_json(), "[P2P] Node not initialized");
  // Without a node nothing is recorded, in contrast to an offline friend, where the message stays
  // in the history.
  EXPECT_TRUE(chat_history::get_chat_history(t.app).empty());
}

}  // namespace
}  // namespace kalvreth::p2p
