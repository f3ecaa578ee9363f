// Chat histories: record and size limits, ordering across peers, damaged
// files, clearing, and appends to one peer from several threads.
#include "services/chat_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "common/text.hpp"
#include "services/config_manager.hpp"
#include "support/fuzz.hpp"
#include "support/test_app.hpp"

namespace kalvreth::chat_history {
namespace {

namespace fs = std::filesystem;
using config_manager::Config;
using testing::read_file;
using testing::TestApp;
using testing::write_file;

// Fills both the sender and the peer id from one argument, so `peer` is copied twice and not
// moved: a move into the first field would leave nothing dependable for the last. The other two
// are used once and can be moved.
ChatPayload record(std::string peer, std::string message, std::string time = "10:00:00") {
  return ChatPayload{peer, std::move(message), std::move(time), peer};
}

// Reads the peer's file from disk instead of asking get_chat_history, so the checks see what
// append stored. Text that is not JSON makes the parse throw, which fails the test that called it.
std::vector<ChatPayload> file_records(TestApp& t, const std::string& peer) {
  const fs::path file = config_manager::chats_dir(t.app) / (peer + ".json");
  return payloads_from_json(Json::parse(read_file(file))).value();
}

TEST(ChatHistory, KeepsTheNewestHundredRecords) {
  TestApp t;
  // Messages m0 to m100 are 101 records, one over the limit, so exactly one has to go.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(append(t.app, record("aa", "m" + std::to_string(i))).ok());
  const auto records = file_records(t, "aa");
  ASSERT_EQ(records.size(), 100u);
  // m0 was dropped from the front: the file runs from oldest to newest.
  EXPECT_EQ(records.front().message, "m1");
  EXPECT_EQ(records.back().message, "m100");
  // Pretty JSON, keys in order.
  const std::string text = read_file(config_manager::chats_dir(t.app) / "aa.json");
  // The first 20 characters cover the opening bracket, the two-space and four-space indents and
  // the first key, so both the layout and `sender` coming first are checked.
  EXPECT_EQ(text.substr(0, 20), "[\n  {\n    \"sender\": ");
}

TEST(ChatHistory, CutsToTheSizeLimitKeepingNewest) {
  TestApp t;
  Json big = Json::array();
  // Fifty messages of 20,000 bytes make over 1,000,000 bytes of text. Writing them straight to the
  // file puts the whole oversized history in place before a single append has to deal with it.
  for (int i = 0; i < 50; ++i) big.push_back(to_json(record("bb", std::string(20000, 'a' + i % 26))));
  fs::create_directories(config_manager::chats_dir(t.app));
  write_file(config_manager::chats_dir(t.app) / "bb.json", to_pretty(big));

  // This one append must do the entire cut, dropping as many old records as needed and not just
  // one.
  ASSERT_TRUE(append(t.app, record("bb", "last")).ok());
  const std::string text = read_file(config_manager::chats_dir(t.app) / "bb.json");
  EXPECT_LE(text.size(), MAX_TEXT_BYTES);
  const auto records = file_records(t, "bb");
  EXPECT_EQ(records.back().message, "last");
  // As many as fit: one more 20,000-byte record would not.
  EXPECT_GT(text.size() + 20000, MAX_TEXT_BYTES);
  // More than ten left shows that the byte limit ended the cut here, not the floor of ten records
  // that the next test covers.
  EXPECT_GT(records.size(), 10u);
}

TEST(ChatHistory, NeverCutsBelowTenRecords) {
  TestApp t;
  // Messages of 100,000 bytes reach 1,000,000 bytes with ten records. The two oldest of the twelve
  // go, and the cut then stops at ten.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(append(t.app, record("cc", std::string(100000, 'x'))).ok());
  EXPECT_EQ(file_records(t, "cc").size(), 10u);
}

TEST(ChatHistory, SortsAllPeersByTimeOfDay) {
  TestApp t;
  ASSERT_TRUE(append(t.app, record("peerA", "a1", "09:00:00")).ok());
  // Appended after a1 but one second earlier in the day, so b1 comes first only if the records of
  // both files are merged and sorted by time.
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
  // The two files are damaged differently: this one stops in the middle of a record and is not
  // JSON, while the next is valid JSON whose record lacks three of its four fields.
  write_file(config_manager::chats_dir(t.app) / "dd.json", "[{\"sender\": ");
  write_file(config_manager::chats_dir(t.app) / "ee.json", R"([{"sender":"x"}])");
  EXPECT_TRUE(get_chat_history(t.app).empty());
  // The append starts from an empty history, so the damaged text is replaced and only the new
  // record remains.
  ASSERT_TRUE(append(t.app, record("dd", "fresh")).ok());
  EXPECT_EQ(file_records(t, "dd").size(), 1u);
}

TEST(ChatHistory, ClearRemovesEverythingAndTheFolderComesBack) {
  TestApp t;
  ASSERT_TRUE(append(t.app, record("ff", "x")).ok());
  clear_chat_history(t.app);
  EXPECT_TRUE(get_chat_history(t.app).empty());
  // The path is built from config_dir() so that the check does not itself call chats_dir(). It
  // follows a read, so either the clearing or the read may have brought the folder back.
  EXPECT_TRUE(fs::is_directory(t.config_dir() / "chats"));
}

TEST(ChatHistory, ConcurrentAppendsToOnePeerLoseNothing) {
  TestApp t;
  std::vector<std::thread> threads;
  // Four threads with ten appends each give 40 records, well under the limit of 100, so a smaller
  // count can only mean that one append overwrote another's result.
  for (int w = 0; w < 4; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. `t` can be a
    // reference, since the threads are joined before it goes out of scope.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(append(t.app, record("gg", std::to_string(w * 100 + i))).ok());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(file_records(t, "gg").size(), 40u);
}

TEST(ChatPayloadReader, RequiresFourStringsAndNeverThrows) {
  // The extra key `x` is ignored; only the four text fields matter.
  EXPECT_TRUE(
      payload_from_json(Json::parse(R"({"sender":"a","message":"b","timestamp":"c","peer_id":"d","x":1})")).ok());
  EXPECT_EQ(payload_from_json(Json::parse(R"({"sender":"a","message":"b","timestamp":"c"})")).error(),
            "missing field `peer_id`");
  // Three fields are missing as well, but the wrong type of `sender` is what gets reported.
  EXPECT_EQ(payload_from_json(Json::parse(R"({"sender":1})")).error(), "invalid type: integer `1`, expected a string");
  // None of these is a list of complete records: some are no list at all, others are lists holding
  // an array or an object without fields.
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
  // Windows device names and names Windows cannot store are refused on every
  // system, so a history never exists on one system only.
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "a\\b", "CON", "nul", "com1", "a:b", "a?b"}) {
    EXPECT_FALSE(append(t.app, record(bad, "x")).ok()) << bad;
  }
  // From the chats folder, "../escape" would land one level up, in the configuration folder, so
  // that is where a stray file would appear.
  EXPECT_FALSE(fs::exists(t.config_dir() / "escape.json"));
}

// ---- strangers' histories

std::string stranger(int i) {
  // Room for 64 digits and the terminator. Zero padding makes the ids sort as text in the same
  // order as their numbers, which the comparison of kept files relies on.
  char id[65];
  std::snprintf(id, sizeof id, "%064d", i);
  return id;
}

TEST(ChatHistory, StrangersKeepAtMostAHundredHistoriesTheOldestGoFirst) {
  TestApp t;
  Config c = config_manager::load_config(t.app);
  c.friends = {{"F", " " + stranger(9999) + " "}};  // compared trimmed
  ASSERT_TRUE(config_manager::save_config(t.app, c).ok());
  ASSERT_TRUE(append(t.app, record(stranger(9999), "from a friend")).ok());
  const fs::path chats = config_manager::chats_dir(t.app);
  // With room for 100 strangers, each append from the 101st on pushes out the oldest, so 0 to 49
  // go. The write times run from 200 hours ago for the first to 51 hours ago for the last.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(append(t.app, record(stranger(i), "hello")).ok());
    // Distinct write times, as messages arriving one after the other have.
    fs::last_write_time(chats / (stranger(i) + ".json"),
                        fs::file_time_type::clock::now() - std::chrono::hours(200 - i));
  }
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(chats)) kept.push_back(entry.path().stem().string());
  // A directory is listed in no particular order, so the names are sorted before comparing.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected;
  for (int i = 50; i < 150; ++i) expected.push_back(stranger(i));
  expected.push_back(stranger(9999));  // a friend's history never counts
  EXPECT_EQ(kept, expected);
  // A friend's messages push no stranger out.
  ASSERT_TRUE(append(t.app, record(stranger(9999), "again")).ok());
  // 100 strangers and the friend. The strangers are already at their limit, so counting the
  // friend's append among them would have removed one.
  EXPECT_EQ(std::distance(fs::directory_iterator(chats), fs::directory_iterator()), 101);
}

// ---- random payloads and history files

TEST(ReceivedRecord, SplitsAtTheFirstBarAndRepairsTheText) {
  struct Case {
    std::string payload;
    std::string message;
  };
  // Text before the first bar is dropped and later bars stay in the message. A byte that is not
  // UTF-8 becomes U+FFFD, written EF BF BD. The last case gives explicit lengths because a plain
  // literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"M\xC3\x8D|hello | world", "hello | world"},
      {"no bar", ""},
      {"|", ""},
      {"nick|", ""},
      {"a|\xFF", "\xEF\xBF\xBD"},
      {std::string("a|b\0c", 5), std::string("b\0c", 3)},
  };
  for (const auto& c : cases) {
    const ChatPayload r = received_record("id", c.payload, "12:00:00");
    EXPECT_EQ(r, (ChatPayload{"id", c.message, "12:00:00", "id"})) << c.payload;
  }
}

TEST(ReceivedRecord, RandomPayloadsSplitAtTheFirstBar) {
  std::mt19937 gen(testing::fuzz_seed(20260402));
  const std::size_t rounds = testing::fuzz_rounds(5000);
  for (std::size_t round = 0; round < rounds; ++round) {
    std::string payload = testing::random_bytes(gen() % 80, static_cast<unsigned>(round));
    for (auto& ch : payload) {
      // About one byte in eight becomes a bar, so many payloads hold several and the choice of the
      // first one matters.
      if (gen() % 8 == 0) ch = '|';
    }
    const ChatPayload r = received_record("id", payload, "t");
    const std::string lossy = text::utf8_lossy(payload);
    const auto bar = lossy.find('|');
    // The expected text is worked out separately: repair the whole payload, then split. A bar in
    // last place is fine, since substr at the end of a string gives an empty string.
    ASSERT_EQ(r.message, bar == std::string::npos ? "" : lossy.substr(bar + 1));
    ASSERT_TRUE(text::is_valid_utf8(r.message));
  }
}

TEST(ChatHistory, RandomHistoryFilesReadAsRecordsOrAsEmpty) {
  TestApp t;
  const fs::path file = config_manager::chats_dir(t.app) / "peer.json";
  ASSERT_TRUE(append(t.app, record("peer", "first")).ok());
  const std::string good = read_file(file);
  const std::string alphabet = R"({}[]",:\sendermessagetimestamppeer_id 0123456789\u00e9)";
  std::mt19937 gen(testing::fuzz_seed(20260403));
  const std::size_t rounds = testing::fuzz_rounds(2000);
  std::size_t readable = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Every round starts again from the good file, so damage does not build up until nothing
    // parses.
    std::string text = good;
    testing::mutate(text, alphabet, gen);
    // With exceptions off, a failed parse gives a discarded value, which then goes to the reader
    // like any other input.
    const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    Result<std::vector<ChatPayload>> records = Error{""};
    ASSERT_NO_THROW(records = payloads_from_json(j)) << text;
    readable += records.ok();
  }
  // Damaged files are read as empty and replaced by the next append.
  write_file(file, "[{\"sender\":");
  ASSERT_TRUE(append(t.app, record("peer", "after")).ok());
  EXPECT_EQ(file_records(t, "peer").size(), 1u);
  // At least one damaged text must still have read as records; otherwise the loop would have
  // exercised refusals alone.
  EXPECT_GT(readable, 0u);
}

}  // namespace
}  // namespace kalvreth::chat_history
