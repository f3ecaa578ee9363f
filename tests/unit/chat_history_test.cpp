// Chat histories: record and size limits, ordering across peers, damaged
// files, clearing, and appends to one peer from several threads.
#include "services/chat_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "services/config_manager.hpp"
#include "support/test_app.hpp"

namespace kalvreth::chat_history {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TestApp;
using testing::write_file;

ChatPayload record(std::string peer, std::string message, std::string time = "10:00:00") {
  return ChatPayload{peer, std::move(message), std::move(time), peer};
}

std::vector<ChatPayload> file_records(TestApp& t, const std::string& peer) {
  const fs::path file = config_manager::chats_dir(t.app) / (peer + ".json");
  return payloads_from_json(Json::parse(read_file(file))).value();
}

TEST(ChatHistory, KeepsTheNewestHundredRecords) {
  TestApp t;
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(append(t.app, record("aa", "m" + std::to_string(i))).ok());
  const auto records = file_records(t, "aa");
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front().message, "m1");
  EXPECT_EQ(records.back().message, "m100");
  // Pretty JSON, keys in order.
  const std::string text = read_file(config_manager::chats_dir(t.app) / "aa.json");
  EXPECT_EQ(text.substr(0, 20), "[\n  {\n    \"sender\": ");
}

TEST(ChatHistory, CutsToTheSizeLimitKeepingNewest) {
  TestApp t;
  Json big = Json::array();
  for (int i = 0; i < 50; ++i) big.push_back(to_json(record("bb", std::string(20000, 'a' + i % 26))));
  fs::create_directories(config_manager::chats_dir(t.app));
  write_file(config_manager::chats_dir(t.app) / "bb.json", to_pretty(big));

  ASSERT_TRUE(append(t.app, record("bb", "last")).ok());
  const std::string text = read_file(config_manager::chats_dir(t.app) / "bb.json");
  EXPECT_LE(text.size(), MAX_TEXT_BYTES);
  const auto records = file_records(t, "bb");
  EXPECT_EQ(records.back().message, "last");
  // As many as fit: one more 20,000-byte record would not.
  EXPECT_GT(text.size() + 20000, MAX_TEXT_BYTES);
  EXPECT_GT(records.size(), 10u);
}

TEST(ChatHistory, NeverCutsBelowTenRecords) {
  TestApp t;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(append(t.app, record("cc", std::string(100000, 'x'))).ok());
  EXPECT_EQ(file_records(t, "cc").size(), 10u);
}

TEST(ChatHistory, SortsAllPeersByTimeOfDay) {
  TestApp t;
  ASSERT_TRUE(append(t.app, record("peerA", "a1", "09:00:00")).ok());
  ASSERT_TRUE(append(t.app, record("peerB", "b1", "08:59:59")).ok());
  ASSERT_TRUE(append(t.app, record("peerA", "a2", "09:00:00")).ok());
  const auto all = get_chat_history(t.app);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message, "b1");
  EXPECT_EQ(all[1].message, "a1");  // equal times keep the file's order
  EXPECT_EQ(all[2].message, "a2");
}

TEST(ChatHistory, DamagedFileReadsAsEmptyAndIsReplaced) {
  TestApp t;
  write_file(config_manager::chats_dir(t.app) / "dd.json", "[{\"sender\": ");
  write_file(config_manager::chats_dir(t.app) / "ee.json", R"([{"sender":"x"}])");
  EXPECT_TRUE(get_chat_history(t.app).empty());
  ASSERT_TRUE(append(t.app, record("dd", "fresh")).ok());
  EXPECT_EQ(file_records(t, "dd").size(), 1u);
}

TEST(ChatHistory, ClearRemovesEverythingAndTheFolderComesBack) {
  TestApp t;
  ASSERT_TRUE(append(t.app, record("ff", "x")).ok());
  clear_chat_history(t.app);
  EXPECT_TRUE(get_chat_history(t.app).empty());
  EXPECT_TRUE(fs::is_directory(t.config_dir() / "chats"));
}

TEST(ChatHistory, ConcurrentAppendsToOnePeerLoseNothing) {
  TestApp t;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(append(t.app, record("gg", std::to_string(w * 100 + i))).ok());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(file_records(t, "gg").size(), 40u);
}

TEST(ChatPayloadReader, RequiresFourStringsAndNeverThrows) {
  EXPECT_TRUE(
      payload_from_json(Json::parse(R"({"sender":"a","message":"b","timestamp":"c","peer_id":"d","x":1})")).ok());
  EXPECT_EQ(payload_from_json(Json::parse(R"({"sender":"a","message":"b","timestamp":"c"})")).error(),
            "missing field `peer_id`");
  EXPECT_EQ(payload_from_json(Json::parse(R"({"sender":1})")).error(), "invalid type: integer `1`, expected a string");
  const std::vector<Json> odd = {Json(nullptr),
                                 Json(3),
                                 Json("x"),
                                 Json::array({Json::array()}),
                                 Json::array({Json::object()}),
                                 Json::object({{"sender", Json::array()}})};
  for (const auto& j : odd) {
    EXPECT_NO_THROW((void)payloads_from_json(j)) << j.dump();
    EXPECT_FALSE(payloads_from_json(j).ok()) << j.dump();
  }
}

TEST(ChatHistory, RefusesPeerIdsThatAreNotFileNames) {
  TestApp t;
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "a\\b"}) {
    EXPECT_FALSE(append(t.app, record(bad, "x")).ok()) << bad;
  }
  EXPECT_FALSE(fs::exists(t.config_dir() / "escape.json"));
}

}  // namespace
}  // namespace kalvreth::chat_history
