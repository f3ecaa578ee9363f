// The background repair of ".part" files: which files a pass picks up, which
// blocks it fetches from a friend (none, only the damaged ones), the two
// events, the rename and the inventory refresh, records that must not be
// written from, the running game that skips a pass, and the loop itself.
// Every test runs real nodes on the loopback address of a private network
// namespace.
#include "services/integrity_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include "net/connection.hpp"
#include "net/stream.hpp"
#include "services/file_scanner.hpp"
#include "services/inventory_manager.hpp"
#include "services/p2p/client.hpp"
#include "services/p2p/protocol.hpp"
#include "support/hostile_source.hpp"
#include "support/peer_nodes.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::integrity_manager {
namespace {

using file_scanner::BLOCK_SIZE;
using kalvreth::testing::PeerNode;
using kalvreth::testing::random_bytes;
using kalvreth::testing::read_file;
using kalvreth::testing::write_file;
using runtime::Task;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pauses short enough for tests; the order of events is what matters.
IntegrityTimings quick_timings() {
  IntegrityTimings t;
  t.period = 50ms;
  t.pause_before_file = 0ms;
  t.pause_after_write = 1ms;
  t.pause_after_failed_rename = 10ms;
  return t;
}

// Three blocks, the last one short.
const std::string& mod_content() {
  static const std::string content = random_bytes(3 * BLOCK_SIZE - 1000, 7);
  return content;
}

std::string with_block_replaced(std::string content, std::size_t index, char fill) {
  const std::size_t begin = index * BLOCK_SIZE;
  const std::size_t end = std::min(content.size(), begin + BLOCK_SIZE);
  std::fill(content.begin() + static_cast<std::ptrdiff_t>(begin), content.begin() + static_cast<std::ptrdiff_t>(end),
            fill);
  return content;
}

// The integrity events of an application, as "name: payload".
std::vector<std::string> integrity_events(PeerNode& node) {
  std::vector<std::string> out;
  for (const auto& e : node.t.recorder.events()) {
    if (e.name.rfind("integrity-", 0) == 0) out.push_back(e.name + ": " + e.payload.dump());
  }
  return out;
}

std::string start_event(const std::string& name) {
  return "integrity-repair-start: \"" + name + "\"";
}
std::string finished_event(const std::string& name) {
  return "integrity-repair-finished: \"" + name + "\"";
}
std::string failed_event(const std::string& name, const std::string& error) {
  return "integrity-repair-failed: " + Json{{"name", name}, {"error", error}}.dump();
}

// The blocks a friend was asked for, in the order its log shows them.
std::vector<std::string> blocks_served(PeerNode& node) {
  static const std::regex data_line(R"(\[P2P\] DATA request from [0-9a-f]{64}: (\w+)/(.+) \(Block (\d+)\))");
  std::vector<std::string> out;
  for (const auto& message : node.t.recorder.log_messages()) {
    std::smatch m;
    if (std::regex_match(message, m, data_line)) out.push_back(m[1].str() + "/" + m[2].str() + "#" + m[3].str());
  }
  return out;
}

std::size_t count_log_lines_starting(PeerNode& node, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& message : node.t.recorder.log_messages()) n += message.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void run_pass(PeerNode& node, IntegrityTimings timings = quick_timings()) {
  node.t.runtime.block_on(run_integrity_pass(node.app(), timings));
}

Task<std::vector<std::string>> cached_names(App& app, std::string game) {
  auto reading = inventory_manager::cached_files(app, std::move(game));
  auto files = co_await std::move(reading);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name + " " + f.hash);
  co_return names;
}

Task<Result<bool>> pass_to_its_end(App& app) {
  co_await run_integrity_pass(app, quick_timings());
  co_return true;
}

Task<Result<bool>> pass_while_node_taken(App& app) {
  auto guard = co_await app.state.node->lock();
  auto pass = pass_to_its_end(app);
  co_return co_await runtime::with_timeout(std::move(pass), 5s);
}

// `me` repairs, `buddy` has the complete files and is `me`'s friend.
class IntegrityPass : public ::testing::Test {
 protected:
  void SetUp() override {
    me.start();
    buddy.start();
    me.befriend(buddy, "buddy");
  }

  PeerNode me;
  PeerNode buddy;
};

TEST_F(IntegrityPass, WithoutFriendsNothingIsListedAndTheNodeIsNotTaken) {
  write_file(buddy.ats() / "mod.scs", mod_content());
  write_file(me.ats() / "mod.scs.part", mod_content());
  me.edit_config([](config_manager::Config& c) { c.friends.clear(); });
  // The node slot stays taken by the test: a pass that tried a repair would
  // wait for it until the time limit.
  auto outcome = me.t.runtime.block_on(pass_while_node_taken(me.app()));
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_THAT(integrity_events(me), IsEmpty());
  EXPECT_EQ(read_file(me.ats() / "mod.scs.part"), mod_content());
}

TEST_F(IntegrityPass, FriendsThatCannotHelpLeaveThePartFileAlone) {
  // An id that does not parse, a friend that is gone, a friend without the file.
  PeerNode gone;
  gone.start();
  me.learn_address_of(gone);
  const std::string gone_id = gone.id();
  gone.stop();
  me.edit_config([&](config_manager::Config& c) {
    c.friends.insert(c.friends.begin(), {{"typo", "not-a-node-id"}, {"gone", gone_id}});
  });
  write_file(me.ats() / "mod.scs.part", mod_content());

  run_pass(me);

  EXPECT_THAT(integrity_events(me), IsEmpty());
  EXPECT_EQ(read_file(me.ats() / "mod.scs.part"), mod_content());
  EXPECT_FALSE(std::filesystem::exists(me.ats() / "mod.scs"));
  // The friend was asked, and only asked.
  EXPECT_EQ(count_log_lines_starting(buddy, "[P2P] INFO request from " + me.id() + ": ATS/mod.scs"), 1u);
  EXPECT_THAT(blocks_served(buddy), IsEmpty());
}

TEST_F(IntegrityPass, NoNodeMeansNoRepair) {
  write_file(buddy.ats() / "mod.scs", mod_content());
  write_file(me.ats() / "mod.scs.part", mod_content());
  me.stop();
  run_pass(me);
  EXPECT_THAT(integrity_events(me), IsEmpty());
  EXPECT_EQ(read_file(me.ats() / "mod.scs.part"), mod_content());
  EXPECT_EQ(count_log_lines_starting(buddy, "[P2P] INFO request"), 0u);
}

TEST_F(IntegrityPass, FetchesOnlyTheBlocksThePartFileLacks) {
  struct Case {
    const char* label;
    std::string part;
    std::vector<std::string> fetched;
    bool completed;
  };
  const std::string& content = mod_content();
  const Case cases[] = {
      {"every block present", content, {}, true},
      {"block 1 damaged", with_block_replaced(content, 1, '\0'), {"ATS/mod.scs#1"}, true},
      {"only block 0 written", content.substr(0, BLOCK_SIZE), {"ATS/mod.scs#1", "ATS/mod.scs#2"}, true},
      {"an empty part file", "", {"ATS/mod.scs#0", "ATS/mod.scs#1", "ATS/mod.scs#2"}, true},
      // Longer than the friend's file: the last block is refetched, yet the
      // file can never match and stays for the next pass.
      {"trailing bytes", content + "extra", {"ATS/mod.scs#2"}, false},
  };
  write_file(buddy.ats() / "mod.scs", content);
  const std::string hash = file_scanner::hash_bytes(content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    me.t.recorder.clear();
    buddy.t.recorder.clear();
    std::filesystem::remove(me.ats() / "mod.scs");
    write_file(me.ats() / "mod.scs.part", c.part);

    run_pass(me);

    // Two fetches run at once, so the friend may see them in either order.
    EXPECT_THAT(blocks_served(buddy), ::testing::UnorderedElementsAreArray(c.fetched));
    if (c.completed) {
      EXPECT_THAT(integrity_events(me), ElementsAre(start_event("mod.scs"), finished_event("mod.scs")));
      EXPECT_FALSE(std::filesystem::exists(me.ats() / "mod.scs.part"));
      EXPECT_EQ(read_file(me.ats() / "mod.scs"), content);
      // The inventory was refreshed before the finished event.
      EXPECT_THAT(me.t.runtime.block_on(cached_names(me.app(), "ATS")), ElementsAre("mod.scs " + hash));
    } else {
      EXPECT_THAT(integrity_events(me),
                  ElementsAre(start_event("mod.scs"), failed_event("mod.scs", "[FS] Final hash mismatch.")));
      EXPECT_FALSE(std::filesystem::exists(me.ats() / "mod.scs"));
      EXPECT_TRUE(std::filesystem::exists(me.ats() / "mod.scs.part"));
    }
  }
}

TEST_F(IntegrityPass, ThePartFileIsComparedEvenWhenTheFinalFileExists) {
  // A complete file of the same name says nothing about the ".part" file's
  // blocks: whatever it holds, the damaged block of the part file is fetched.
  struct Case {
    const char* label;
    std::string final_content;
  };
  const std::string& content = mod_content();
  const Case cases[] = {
      {"same content as the friend's", content},
      {"an older version", random_bytes(2 * BLOCK_SIZE, 99)},
  };
  write_file(buddy.ats() / "mod.scs", content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    me.t.recorder.clear();
    buddy.t.recorder.clear();
    write_file(me.ats() / "mod.scs", c.final_content);
    write_file(me.ats() / "mod.scs.part", with_block_replaced(content, 1, 'x'));

    run_pass(me);

    EXPECT_THAT(blocks_served(buddy), ElementsAre("ATS/mod.scs#1"));
    EXPECT_THAT(integrity_events(me), ElementsAre(start_event("mod.scs"), finished_event("mod.scs")));
    EXPECT_FALSE(std::filesystem::exists(me.ats() / "mod.scs.part"));
    EXPECT_EQ(read_file(me.ats() / "mod.scs"), content);
  }
}

TEST_F(IntegrityPass, BothGameFoldersAreRepairedAtsFirst) {
  const std::string ats_content = random_bytes(BLOCK_SIZE + 10, 1);
  const std::string ets2_content = random_bytes(2 * BLOCK_SIZE, 2);
  write_file(buddy.ats() / "a.scs", ats_content);
  write_file(buddy.ets2() / "e.zip", ets2_content);
  write_file(me.ats() / "a.scs.part", with_block_replaced(ats_content, 0, '\0'));
  write_file(me.ets2() / "e.zip.part", with_block_replaced(ets2_content, 1, '\0'));

  run_pass(me);

  EXPECT_THAT(integrity_events(me), ElementsAre(start_event("a.scs"), finished_event("a.scs"), start_event("e.zip"),
                                                finished_event("e.zip")));
  EXPECT_THAT(blocks_served(buddy), ElementsAre("ATS/a.scs#0", "ETS2/e.zip#1"));
  EXPECT_EQ(read_file(me.ats() / "a.scs"), ats_content);
  EXPECT_EQ(read_file(me.ets2() / "e.zip"), ets2_content);
}

TEST_F(IntegrityPass, OnlyLowerCasePartFilesWithAUsableNameArePickedUp) {
  write_file(buddy.ats() / "mod.scs", mod_content());
  std::vector<std::string> ignored = {"mod.scs.PART", "mod.scs.Part", ".part", "mod.part.scs"};
#ifndef _WIN32
  // Windows keeps names in UTF-16: one that is not UTF-8 cannot be made there.
  ignored.push_back("\xff\xfe.part");
#endif
  for (const auto& name : ignored) write_file(me.ats() / name, mod_content());
  std::filesystem::create_directories(me.ats() / "folder.scs.part");

  run_pass(me);

  EXPECT_THAT(integrity_events(me), IsEmpty());
  EXPECT_EQ(count_log_lines_starting(buddy, "[P2P] INFO request"), 0u);
  for (const auto& name : ignored) EXPECT_EQ(read_file(me.ats() / name), mod_content()) << name;
  EXPECT_FALSE(std::filesystem::exists(me.ats() / "mod.scs"));
}

TEST_F(IntegrityPass, ARenameThatKeepsFailingEndsWithTheFailedEventInstead) {
  write_file(buddy.ats() / "mod.scs", mod_content());
  write_file(me.ats() / "mod.scs.part", mod_content());
  // A folder with something in it cannot be replaced by a file.
  std::filesystem::create_directories(me.ats() / "mod.scs");
  write_file(me.ats() / "mod.scs" / "keep.txt", "x");

  run_pass(me);

  EXPECT_THAT(integrity_events(me),
              ElementsAre(start_event("mod.scs"), failed_event("mod.scs", "[FS] Could not move mod.scs into place")));
  EXPECT_EQ(read_file(me.ats() / "mod.scs.part"), mod_content());
  EXPECT_EQ(read_file(me.ats() / "mod.scs" / "keep.txt"), "x");
}

TEST_F(IntegrityPass, AGameRunningSkipsTheScheduledPass) {
  write_file(buddy.ats() / "mod.scs", mod_content());
  write_file(me.ats() / "mod.scs.part", mod_content());

  me.t.platform.process_names = {"init", "EuroTrucks2.exe"};
  EXPECT_FALSE(me.t.runtime.block_on(run_scheduled_pass(me.app(), quick_timings())));
  EXPECT_THAT(integrity_events(me), IsEmpty());
  EXPECT_EQ(count_log_lines_starting(buddy, "[P2P] Incoming connection"), 0u);
  EXPECT_EQ(read_file(me.ats() / "mod.scs.part"), mod_content());

  me.t.platform.process_names = {"init"};
  EXPECT_TRUE(me.t.runtime.block_on(run_scheduled_pass(me.app(), quick_timings())));
  EXPECT_THAT(integrity_events(me), ElementsAre(start_event("mod.scs"), finished_event("mod.scs")));
}

TEST_F(IntegrityPass, TheLoopRepairsAfterItsPeriod) {
  write_file(buddy.ats() / "mod.scs", mod_content());
  write_file(me.ats() / "mod.scs.part", with_block_replaced(mod_content(), 2, '\0'));
  me.t.runtime.spawn(run_integrity_loop(me.app(), quick_timings()));
  ASSERT_TRUE(me.t.recorder.wait_for("integrity-repair-finished", 1, 20s));
  EXPECT_EQ(read_file(me.ats() / "mod.scs"), mod_content());
  EXPECT_THAT(blocks_served(buddy), ElementsAre("ATS/mod.scs#2"));
}

TEST(IntegrityTimingDefaults, AreThoseOfTheProgram) {
  const IntegrityTimings t;
  EXPECT_EQ(t.period, 300s);
  EXPECT_EQ(t.pause_before_file, 2s);
  EXPECT_EQ(t.pause_after_write, 100ms);
  EXPECT_EQ(t.pause_after_failed_rename, 5s);
}

// ---- a friend that answers with records the test makes up

// Serves INFO with a fixed reply and DATA from a real file, slowly, and
// remembers every request and how many DATA replies were pending at once.
struct CraftedServer {
  std::string file_path;
  std::chrono::milliseconds data_delay{0};
  std::mutex mu;
  std::string info_reply;
  std::vector<std::string> requests;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  std::vector<std::string> seen() {
    std::lock_guard g(mu);
    return requests;
  }
  void set_info_reply(std::string reply) {
    std::lock_guard g(mu);
    info_reply = std::move(reply);
  }
};

Task<void> serve_crafted_stream(std::shared_ptr<CraftedServer> server, net::Stream stream) {
  auto request = co_await stream.read_to_end(p2p::protocol::MAX_REQUEST_BYTES);
  if (!request.ok()) co_return;
  {
    std::lock_guard g(server->mu);
    server->requests.push_back(request.value());
  }
  const auto fields = p2p::protocol::split_request(request.value());
  std::string reply;
  if (fields[0] == "INFO") {
    std::lock_guard g(server->mu);
    reply = server->info_reply;
  } else if (fields[0] == "DATA" && fields.size() >= 4) {
    const int now = ++server->in_flight;
    int most = server->most_in_flight.load();
    while (now > most && !server->most_in_flight.compare_exchange_weak(most, now)) {
    }
    co_await runtime::sleep_for(server->data_delay);
    auto block = file_scanner::read_block(server->file_path, p2p::protocol::read_block_index(fields[3]));
    if (block.ok()) reply = std::move(block).value();
    --server->in_flight;
  }
  if (!reply.empty()) (void)co_await stream.write_all(reply);
  (void)co_await stream.finish();
}

Task<void> serve_crafted(std::shared_ptr<CraftedServer> server, net::Connection connection) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream.ok()) co_return;
    asio::co_spawn(executor, serve_crafted_stream(server, std::move(stream).value()), asio::detached);
  }
}

std::string info_reply_for(file_scanner::ModFile record) {
  Json one = Json::array();
  one.push_back(file_scanner::to_json(record));
  return one.dump();
}

class CraftedFriend : public ::testing::Test {
 protected:
  void start_crafted(std::string info_reply, std::chrono::milliseconds data_delay = 0ms) {
    server->set_info_reply(std::move(info_reply));
    server->file_path = (crafty.ats() / "mod.scs").string();
    server->data_delay = data_delay;
    write_file(crafty.ats() / "mod.scs", mod_content());
    p2p::NodeOptions options;
    options.handlers[std::string(p2p::INVENTORY_ALPN)] = [s = server](net::Connection c) {
      return serve_crafted(s, std::move(c));
    };
    me.start();
    crafty.start(std::move(options));
    me.befriend(crafty, "crafty");
  }

  std::vector<std::string> data_requests() {
    std::vector<std::string> out;
    for (const auto& r : server->seen())
      if (r.rfind("DATA|", 0) == 0) out.push_back(r);
    return out;
  }

  std::shared_ptr<CraftedServer> server = std::make_shared<CraftedServer>();
  PeerNode me;
  PeerNode crafty;
};

std::vector<std::string> block_hashes(const std::string& content) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < content.size(); at += BLOCK_SIZE) {
    out.push_back(file_scanner::hash_bytes(std::string_view(content).substr(at, BLOCK_SIZE)));
  }
  return out;
}

file_scanner::ModFile record_of(const std::string& content) {
  file_scanner::ModFile f;
  f.name = "mod.scs";
  f.size = content.size();
  f.hash = file_scanner::hash_bytes(content);
  f.blocks = block_hashes(content);
  return f;
}

TEST_F(CraftedFriend, ARecordWhoseBlocksDoNotFitItsSizeIsNeverWrittenFrom) {
  // Each list is right as far as it goes, and the file hash is the true one:
  // only the mismatch between the list and the size tells it apart.
  const std::string& content = mod_content();
  const std::vector<std::string> real = block_hashes(content);
  ASSERT_EQ(real.size(), 3u);
  struct Case {
    const char* label;
    std::optional<std::vector<std::string>> blocks;
  };
  const Case cases[] = {
      {"no block list", std::nullopt},
      {"too few blocks", std::vector<std::string>{real[0], real[1]}},
      {"too many blocks", std::vector<std::string>{real[0], real[1], real[2], real[0]}},
  };
  start_crafted("");
  const std::string part = with_block_replaced(content, 1, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    me.t.recorder.clear();
    auto record = record_of(content);
    record.blocks = c.blocks;
    server->set_info_reply(info_reply_for(record));
    write_file(me.ats() / "mod.scs.part", part);

    run_pass(me);

    EXPECT_THAT(integrity_events(me), ElementsAre(start_event("mod.scs"),
                                                  failed_event("mod.scs", p2p::client::check_record(record).error())));
    EXPECT_THAT(data_requests(), IsEmpty());
    EXPECT_EQ(read_file(me.ats() / "mod.scs.part"), part);
    EXPECT_FALSE(std::filesystem::exists(me.ats() / "mod.scs"));
  }
}

TEST_F(CraftedFriend, AtMostTwoBlocksOfAFileAreFetchedAtOnce) {
  start_crafted(info_reply_for(record_of(mod_content())), 200ms);
  write_file(me.ats() / "mod.scs.part", "");

  run_pass(me);

  EXPECT_THAT(integrity_events(me), ElementsAre(start_event("mod.scs"), finished_event("mod.scs")));
  EXPECT_EQ(data_requests().size(), 3u);
  EXPECT_EQ(server->most_in_flight.load(), 2);
  EXPECT_EQ(read_file(me.ats() / "mod.scs"), mod_content());
}

TEST_F(CraftedFriend, ABlockWithTheWrongBytesIsNotWritten) {
  // The friend's record promises other bytes for block 1 than it serves.
  auto record = record_of(mod_content());
  (*record.blocks)[1] = file_scanner::hash_bytes("something else");
  start_crafted(info_reply_for(record));
  const std::string part = with_block_replaced(mod_content(), 1, '\0');
  write_file(me.ats() / "mod.scs.part", part);
  // Before any count, the list says only how much space the part file takes.
  auto before = list_partial_files(me.app(), "ATS", me.ats().string());
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].name, "mod.scs");
  EXPECT_EQ(before[0].size, part.size());
  EXPECT_FALSE(before[0].good_blocks);
#ifdef _WIN32
  // A sized file is not sparse there: its space on disk says nothing.
  EXPECT_FALSE(before[0].bytes_present);
#else
  ASSERT_TRUE(before[0].bytes_present);
  EXPECT_LE(*before[0].bytes_present, part.size());
#endif

  run_pass(me);

  EXPECT_EQ(data_requests(), std::vector<std::string>{"DATA|ATS|mod.scs|1"});
  EXPECT_THAT(integrity_events(me),
              ElementsAre(start_event("mod.scs"), failed_event("mod.scs", "[FS] Final hash mismatch.")));
  EXPECT_EQ(read_file(me.ats() / "mod.scs.part"), part);
  // The repair counted two good blocks of three: the list says so from now on.
  auto after = list_partial_files(me.app(), "ATS", me.ats().string());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].good_blocks, 2u);
  EXPECT_EQ(after[0].total_blocks, 3u);
  const std::string present = after[0].bytes_present ? std::to_string(*after[0].bytes_present) : "null";
  EXPECT_EQ(to_json(after[0]).dump(), "{\"name\":\"mod.scs\",\"size\":" + std::to_string(part.size()) +
                                          ",\"bytes_present\":" + present + ",\"good_blocks\":2,\"total_blocks\":3}");
}

// ---- a source whose record and blocks lie about the file's size

namespace lies = kalvreth::testing::lies;

// Each lie is consistent in itself (block hashes and the file hash are those
// of what the source serves, or of what the part file would become), so only
// the lengths tell it apart; the part file must never become the file.
TEST(LyingRepairSource, APartFileNeverBecomesAFileOfAnotherSize) {
  const std::string b0 = random_bytes(BLOCK_SIZE, 60);
  const std::string long_b1 = random_bytes(BLOCK_SIZE, 61);
  const std::string short_b1 = random_bytes(10, 62);
  // What a longer part file holds after block 1: written over by the short
  // block, the rest of it stays.
  const std::string extra = random_bytes(BLOCK_SIZE, 64);
  struct Case {
    const char* label;
    std::string part;              // on disk before the pass
    file_scanner::ModFile record;  // what the source says
    std::string served_b1;         // what it serves for block 1
    bool fetched;                  // block 1 is asked for
  };
  auto record = [](std::uint64_t size, std::vector<std::string> blocks, const std::string& whole) {
    file_scanner::ModFile r;
    r.name = "mod.scs";
    r.size = size;
    r.hash = file_scanner::hash_bytes(whole);
    r.blocks = std::move(blocks);
    return r;
  };
  const Case cases[] = {
      // The record says 1,048,586 bytes; its last block is served 1 MiB long.
      {"a last block too long", b0,
       record(BLOCK_SIZE + 10, {file_scanner::hash_bytes(b0), file_scanner::hash_bytes(long_b1)}, b0 + long_b1),
       long_b1, true},
      // Right lengths, but the part file is longer than the record says, and
      // the file hash is that of the longer file.
      {"a part file longer than the record", b0 + extra,
       record(BLOCK_SIZE + 10, {file_scanner::hash_bytes(b0), file_scanner::hash_bytes(short_b1)},
              b0 + short_b1 + extra.substr(10)),
       short_b1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PeerNode me;
    me.start();
    kalvreth::testing::HostileSource liar;
    liar.introduce_to(me);
    liar.set_info([reply = lies::reply_of({c.record})](const std::string&, const std::string&) { return reply; });
    liar.set_data([b0, b1 = c.served_b1](const std::string&, const std::string&, std::uint64_t i) {
      return i == 0 ? b0 : i == 1 ? b1 : std::string();
    });
    write_file(me.ats() / "mod.scs.part", c.part);

    run_pass(me);

    EXPECT_THAT(integrity_events(me),
                ElementsAre(start_event("mod.scs"), failed_event("mod.scs", "[FS] Final hash mismatch.")));
    EXPECT_EQ(liar.count("DATA"), c.fetched ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(me.ats() / "mod.scs")) << "a file of another size was put in place";
    EXPECT_TRUE(std::filesystem::exists(me.ats() / "mod.scs.part"));
  }
}

}  // namespace
}  // namespace kalvreth::integrity_manager
