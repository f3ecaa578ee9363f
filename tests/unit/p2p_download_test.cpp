// The swarm download between real nodes on the loopback address: blocks
// spread over the sources by (block + attempt) mod n, bad bytes taken from
// the next source, resumption from the part file, updates that move only the
// changed blocks, records that do not fit their size, and every early error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <regex>

#include "net/connection.hpp"
#include "net/stream.hpp"
#include "p2p_test_util.hpp"
#include "services/file_scanner.hpp"
#include "services/p2p/client.hpp"
#include "support/hostile_source.hpp"
#include "support/peer_nodes.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::p2p {
namespace {

using file_scanner::BLOCK_SIZE;
using kalvreth::testing::PeerNode;
using kalvreth::testing::random_bytes;
using kalvreth::testing::read_file;
using kalvreth::testing::write_file;
using namespace std::chrono_literals;

Status download(PeerNode& n, std::vector<std::string> ids, std::string game, std::string name) {
  return n.t.runtime.block_on(client::download_p2p(n.app(), std::move(ids), std::move(game), std::move(name)));
}

// Block indexes that a node was asked for, from its "DATA request" log lines.
std::vector<std::uint64_t> data_requests(PeerNode& n, const std::string& name) {
  std::vector<std::uint64_t> out;
  const std::regex line("\\[P2P\\] DATA request from [0-9a-f]{64}: ATS/" + name + " \\(Block ([0-9]+)\\)");
  for (const auto& m : n.t.recorder.log_messages()) {
    std::smatch match;
    if (std::regex_match(m, match, line)) out.push_back(std::stoull(match[1].str()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<float> progress_values(PeerNode& n) {
  std::vector<float> out;
  for (const auto& e : n.t.recorder.named("download-progress")) out.push_back(e.payload["progress"].get<float>());
  return out;
}

std::string block_of(const std::string& content, std::uint64_t i) {
  return content.substr(i * BLOCK_SIZE, BLOCK_SIZE);
}

class Swarm : public ::testing::Test {
 protected:
  void SetUp() override {
    for (PeerNode* n : {&a, &b, &c}) n->start();
    b.befriend(a);
    b.befriend(c);
  }

  PeerNode a, b, c;  // b downloads from a and c
};

TEST_F(Swarm, TwoSourcesShareTheBlocksByIndexAndTheFileArrivesWhole) {
  const std::string content = random_bytes(5 * BLOCK_SIZE + 1234, 7);
  write_file(a.ats() / "big.scs", content);
  write_file(c.ats() / "big.scs", content);

  const auto done = download(b, {a.id(), c.id()}, "ATS", "big.scs");
  ASSERT_TRUE(done.ok()) << done.error();

  EXPECT_EQ(read_file(b.ats() / "big.scs"), content);
  EXPECT_FALSE(std::filesystem::exists(b.ats() / "big.scs.part"));
  // First attempts: block i from source i mod 2.
  EXPECT_THAT(data_requests(a, "big.scs"), ::testing::ElementsAre(0, 2, 4));
  EXPECT_THAT(data_requests(c, "big.scs"), ::testing::ElementsAre(1, 3, 5));
  const auto progress = progress_values(b);
  ASSERT_EQ(progress.size(), 6U);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FLOAT_EQ(progress.back(), 100.0F);
  for (const auto& e : b.t.recorder.named("download-progress")) EXPECT_EQ(e.payload["filename"], "big.scs");
  EXPECT_TRUE(b.t.recorder.wait_for_log("[P2P] Downloading big.scs for ATS to " + b.ats().string(), 0ms));
}

TEST_F(Swarm, BadBytesFromOneSourceAreFetchedFromTheNext) {
  const std::string content = random_bytes(3 * BLOCK_SIZE, 11);
  std::string damaged = content;
  damaged[BLOCK_SIZE + 10] ^= 0x5A;  // block 1, which c is asked for first
  write_file(a.ats() / "x.scs", content);
  write_file(c.ats() / "x.scs", damaged);

  const auto done = download(b, {a.id(), c.id()}, "ATS", "x.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "x.scs"), content);
  // Block 1: c first (its bytes fail the check), then a.
  EXPECT_THAT(data_requests(c, "x.scs"), ::testing::ElementsAre(1));
  EXPECT_THAT(data_requests(a, "x.scs"), ::testing::ElementsAre(0, 1, 2));
}

// A node that answers INFO with a record it chose and DATA with whatever
// `data_reply` says, for sources that lie.
struct Liar {
  std::string record_json;  // the INFO reply
  std::function<std::string(std::uint64_t)> data_reply;
  std::atomic<int> data_requests{0};
  std::atomic<int> requests_for_block_0{0};
};

runtime::Task<void> serve_lie(std::shared_ptr<Liar> liar, net::Stream s) {
  auto request = co_await s.read(1024);
  if (!request.ok() || !request.value()) co_return;
  const std::string text = **request;
  std::string reply;
  if (text.rfind("INFO|", 0) == 0) reply = liar->record_json;
  if (text.rfind("DATA|", 0) == 0) {
    ++liar->data_requests;
    const std::uint64_t index = std::stoull(text.substr(text.rfind('|') + 1));
    if (index == 0) ++liar->requests_for_block_0;
    reply = liar->data_reply(index);
  }
  const auto written = co_await s.write_all(reply);
  if (!written.ok()) co_return;
  (void)co_await s.finish();
  (void)co_await s.stopped();
}

runtime::Task<void> serve_liar(std::shared_ptr<Liar> liar, net::Connection c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s.ok()) co_return;
    asio::co_spawn(ex, serve_lie(liar, std::move(s).value()), asio::detached);
  }
}

NodeOptions lying_node(std::shared_ptr<Liar> liar) {
  NodeOptions o;
  o.handlers[std::string(INVENTORY_ALPN)] = [liar](net::Connection c) { return serve_liar(liar, std::move(c)); };
  return o;
}

std::string record_json(file_scanner::ModFile record) {
  return file_scanner::to_json(std::vector<file_scanner::ModFile>{std::move(record)}).dump();
}

file_scanner::ModFile record_of(const std::filesystem::path& file) {
  return file_scanner::scan_file(file.string(), file_scanner::HashMode::WithBlocks).value();
}

class LyingSource : public ::testing::Test {
 protected:
  void SetUp() override {
    liar = std::make_shared<Liar>();
    content = random_bytes(2 * BLOCK_SIZE + 77, 21);
    write_file(a.ats() / "x.scs", content);
    auto record = record_of(a.ats() / "x.scs");
    liar->record_json = record_json(record);
    liar->data_reply = [](std::uint64_t) { return std::string(); };
    a.start();
    d.start(lying_node(liar));
    b.start();
    b.befriend(d);
    b.befriend(a);
  }

  std::shared_ptr<Liar> liar;
  std::string content;
  PeerNode a, d, b;  // d lies, a tells the truth, b downloads
};

TEST_F(LyingSource, EmptyOrWrongBlocksMoveOnToTheNextSource) {
  liar->data_reply = [this](std::uint64_t i) { return i == 0 ? std::string() : std::string(BLOCK_SIZE, 'z'); };
  const auto done = download(b, {d.id(), a.id()}, "ATS", "x.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "x.scs"), content);
  // d is tried first for blocks 0 and 2; a serves all three in the end.
  EXPECT_EQ(liar->data_requests.load(), 2);
  EXPECT_THAT(data_requests(a, "x.scs"), ::testing::ElementsAre(0, 1, 2));
}

TEST_F(LyingSource, ABlockNoSourceGivesRightFailsAfterThreeAttempts) {
  const auto done = download(b, {d.id()}, "ATS", "x.scs");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "[P2P] Block 0 failed after swarm exhaustion: [P2P] Block 0 hash mismatch (Source 0)");
  // Three attempts, all on the only source; the command ends with the first
  // failed block while the others may still be trying.
  EXPECT_EQ(liar->requests_for_block_0.load(), 3);
  // Nothing unverified was written: the part file, which this download made
  // and which never got a block, is gone again (on Windows once the block
  // tasks still trying have closed it).
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(b.ats() / "x.scs.part"); }));
  EXPECT_FALSE(std::filesystem::exists(b.ats() / "x.scs"));

  // A part file that was there before stays, as it was: zeros only.
  write_file(b.ats() / "x.scs.part", std::string(content.size(), '\0'));
  ASSERT_FALSE(download(b, {d.id()}, "ATS", "x.scs").ok());
  const std::string part = read_file(b.ats() / "x.scs.part");
  EXPECT_EQ(part.size(), content.size());
  EXPECT_EQ(part.find_first_not_of('\0'), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(b.ats() / "x.scs"));
}

TEST_F(LyingSource, ARecordWhoseBlocksDoNotFitItsSizeIsRefusedBeforeAnyWrite) {
  auto record = record_of(a.ats() / "x.scs");
  struct Case {
    std::string what;
    std::function<void(file_scanner::ModFile&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one block short", [](auto& r) { r.blocks->pop_back(); },
       "[P2P] Block list does not match the file size (2 blocks for 2097229 bytes)"},
      {"a huge size", [](auto& r) { r.size = std::uint64_t{1} << 50; },
       "[P2P] Block list does not match the file size (3 blocks for 1125899906842624 bytes)"},
      {"no block list", [](auto& r) { r.blocks.reset(); }, "[P2P] Missing blocks"},
  };
  for (const auto& c : cases) {
    auto lie = record;
    c.change(lie);
    liar->record_json = record_json(lie);
    const auto done = download(b, {d.id(), a.id()}, "ATS", "x.scs");
    ASSERT_FALSE(done.ok()) << c.what;
    EXPECT_EQ(done.error(), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(b.ats() / "x.scs.part")) << c.what;
    EXPECT_EQ(liar->data_requests.load(), 0) << c.what;
  }
}

TEST_F(LyingSource, AnEmptyRecordListOrNoReplyMeansTheFileIsNotAvailable) {
  // Friends are named by their nickname; a stranger by its id.
  b.edit_config([this](auto& c) {
    for (auto& f : c.friends) {
      if (f.peer_id == d.id()) f.nickname = "Dora";
    }
  });
  for (const std::string reply : {"[]", "", " \n"}) {
    liar->record_json = reply;
    const auto done = download(b, {d.id(), a.id()}, "ATS", "x.scs");
    ASSERT_FALSE(done.ok()) << reply;
    EXPECT_EQ(done.error(), "[P2P] File not available from Dora: x.scs") << "reply \"" << reply << "\"";
    EXPECT_EQ(liar->data_requests.load(), 0);
  }
  b.edit_config([this](auto& c) { std::erase_if(c.friends, [this](auto& f) { return f.peer_id == d.id(); }); });
  const auto done = download(b, {d.id(), a.id()}, "ATS", "x.scs");
  EXPECT_EQ(done.error(), "[P2P] File not available from " + d.id() + ": x.scs");
}

TEST_F(Swarm, InvalidAndOfflinePeersAreSkippedSilently) {
  const std::string content = random_bytes(2 * BLOCK_SIZE + 5, 13);
  write_file(c.ats() / "y.scs", content);
  const std::string a_id = a.id();
  a.stop();

  const auto done = download(b, {"not-an-id", a_id, c.id()}, "ATS", "sub/y.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "y.scs"), content);
  EXPECT_THAT(data_requests(c, "sub/y.scs"), ::testing::ElementsAre(0, 1, 2));
}

TEST_F(Swarm, AnInterruptedDownloadFetchesOnlyWhatThePartFileLacks) {
  const std::string content = random_bytes(4 * BLOCK_SIZE, 14);
  write_file(a.ats() / "r.scs", content);
  // What a killed download left: blocks 0 and 2 written, the rest zeros.
  std::string part(content.size(), '\0');
  part.replace(0, BLOCK_SIZE, block_of(content, 0));
  part.replace(2 * BLOCK_SIZE, BLOCK_SIZE, block_of(content, 2));
  write_file(b.ats() / "r.scs.part", part);

  const auto done = download(b, {a.id()}, "ATS", "r.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "r.scs"), content);
  EXPECT_THAT(data_requests(a, "r.scs"), ::testing::ElementsAre(1, 3));
  // The blocks already there are counted before the first event.
  EXPECT_THAT(progress_values(b), ::testing::ElementsAre(75.0F, 100.0F));
}

TEST_F(Swarm, AnUpdateMovesOnlyTheChangedBlocks) {
  const std::string old_version = random_bytes(4 * BLOCK_SIZE + 99, 15);
  std::string new_version = old_version;
  new_version[2 * BLOCK_SIZE + 3] ^= 0x10;
  write_file(a.ats() / "mod.scs", new_version);
  write_file(b.ats() / "mod.scs", old_version);

  const auto done = download(b, {a.id()}, "ATS", "mod.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "mod.scs"), new_version);
  EXPECT_THAT(data_requests(a, "mod.scs"), ::testing::ElementsAre(2));
  EXPECT_FALSE(std::filesystem::exists(b.ats() / "mod.scs.part"));
}

TEST_F(Swarm, ProgressEventsNameTheDownloadAndCountItsBytes) {
  const std::string content = random_bytes(3 * BLOCK_SIZE + 500, 18);
  write_file(a.ats() / "bytes.scs", content);
  // Block 1 is in the part file already: it counts from the first event on.
  std::string part(content.size(), '\0');
  part.replace(BLOCK_SIZE, BLOCK_SIZE, block_of(content, 1));
  write_file(b.ats() / "bytes.scs.part", part);

  const auto done = b.t.runtime.block_on(client::download_p2p(b.app(), {a.id()}, "ATS", "bytes.scs", "page-7"));
  ASSERT_TRUE(done.ok()) << done.error();
  const auto events = b.t.recorder.named("download-progress");
  ASSERT_EQ(events.size(), 3U);
  std::vector<std::uint64_t> bytes;
  for (const auto& e : events) {
    EXPECT_EQ(e.payload["download_id"], "page-7");
    EXPECT_EQ(e.payload["game"], "ATS");
    EXPECT_EQ(e.payload["filename"], "bytes.scs");
    EXPECT_EQ(e.payload["bytes_total"], content.size());
    bytes.push_back(e.payload["bytes_done"].get<std::uint64_t>());
  }
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
  // Block 1 and one fetched block, which may be the short last one.
  EXPECT_GE(bytes.front(), BLOCK_SIZE + 500);
  EXPECT_EQ(bytes.back(), content.size());
  EXPECT_FLOAT_EQ(events.back().payload["progress"].get<float>(), 100.0F);

  // Without an id from the caller, the engine names the download itself.
  write_file(a.ats() / "other.scs", random_bytes(10, 19));
  ASSERT_TRUE(download(b, {a.id()}, "ATS", "other.scs").ok());
  const auto last = b.t.recorder.named("download-progress").back();
  EXPECT_EQ(last.payload["filename"], "other.scs");
  EXPECT_EQ(last.payload["download_id"].get<std::string>().rfind("dl-", 0), 0U);
}

TEST_F(Swarm, ACancelledDownloadStopsAfterItsBlocksInFlightAndResumesLater) {
  constexpr std::uint64_t kBlocks = 16;
  const std::string content = random_bytes(kBlocks * BLOCK_SIZE, 20);
  write_file(a.ats() / "long.scs", content);
  // Cancelled as its first block is written, as the page's button would.
  const auto listener = b.app().events.subscribe([this](const std::string& name, const Json&) {
    if (name == "download-progress") client::cancel_download(b.app(), "batch-1");
  });
  const auto done = b.t.runtime.block_on(client::download_p2p(b.app(), {a.id()}, "ATS", "long.scs", "batch-1"));
  b.app().events.unsubscribe(listener);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "[P2P] Download cancelled: long.scs");
  // Only the blocks that were under way when it was cancelled were fetched.
  const auto asked = data_requests(a, "long.scs").size();
  EXPECT_LE(asked, client::BLOCKS_IN_FLIGHT);
  EXPECT_FALSE(std::filesystem::exists(b.ats() / "long.scs"));
  ASSERT_TRUE(std::filesystem::exists(b.ats() / "long.scs.part"));

  // The part file keeps them: the next download fetches only the rest.
  ASSERT_TRUE(b.t.recorder.wait_for("download-progress", asked, 5s));
  const auto again = download(b, {a.id()}, "ATS", "long.scs");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_file(b.ats() / "long.scs"), content);
  EXPECT_EQ(data_requests(a, "long.scs").size(), kBlocks);
}

TEST_F(Swarm, ADownloadCancelledBeforeItStartedAsksForNothing) {
  write_file(a.ats() / "x.scs", random_bytes(BLOCK_SIZE + 1, 21));
  EXPECT_FALSE(client::cancel_download(b.app(), "early")) << "nothing runs under that id yet";
  const auto done = b.t.runtime.block_on(client::download_p2p(b.app(), {a.id()}, "ATS", "x.scs", "early"));
  EXPECT_EQ(done.error(), "[P2P] Download cancelled: x.scs");
  EXPECT_FALSE(std::filesystem::exists(b.ats() / "x.scs.part"));
  EXPECT_TRUE(data_requests(a, "x.scs").empty());
  // The id is free again afterwards: a new download under it runs.
  ASSERT_TRUE(b.t.runtime.block_on(client::download_p2p(b.app(), {a.id()}, "ATS", "x.scs", "early")).ok());
}

TEST_F(Swarm, AllBlocksPresentMeansNoRequestAndNoProgress) {
  const std::string content = random_bytes(2 * BLOCK_SIZE + 1, 16);
  write_file(a.ats() / "p.scs", content);
  write_file(b.ats() / "p.scs.part", content);
  const auto done = download(b, {a.id()}, "ATS", "p.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "p.scs"), content);
  EXPECT_TRUE(data_requests(a, "p.scs").empty());
  EXPECT_TRUE(progress_values(b).empty());
}

TEST_F(Swarm, AnEmptyFileArrivesWithoutBlocks) {
  write_file(a.ats() / "empty.txt", "");
  const auto done = download(b, {a.id()}, "ATS", "empty.txt");
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(std::filesystem::exists(b.ats() / "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(b.ats() / "empty.txt"), 0U);
  EXPECT_TRUE(progress_values(b).empty());
}

TEST_F(Swarm, APartFileLongerThanTheFileIsCutToItsSize) {
  // Left by an older version of the file: its first blocks still match.
  const std::string content = random_bytes(BLOCK_SIZE + 10, 17);
  write_file(a.ats() / "z.scs", content);
  write_file(b.ats() / "z.scs.part", content + std::string(5000, 'x'));
  const auto done = download(b, {a.id()}, "ATS", "z.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "z.scs"), content);
}

std::size_t log_count(PeerNode& n, const std::string& message) {
  const auto all = n.t.recorder.log_messages();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

TEST_F(Swarm, TheNextDownloadGoesOnOverTheConnectionsOfTheLastOne) {
  const std::string first = random_bytes(2 * BLOCK_SIZE + 1, 18);
  const std::string second = random_bytes(3 * BLOCK_SIZE, 19);
  for (PeerNode* source : {&a, &c}) {
    write_file(source->ats() / "one.scs", first);
    write_file(source->ats() / "two.scs", second);
  }
  ASSERT_TRUE(download(b, {a.id(), c.id()}, "ATS", "one.scs").ok());
  const auto done = download(b, {a.id(), c.id()}, "ATS", "two.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "one.scs"), first);
  EXPECT_EQ(read_file(b.ats() / "two.scs"), second);
  EXPECT_THAT(data_requests(a, "two.scs"), ::testing::ElementsAre(0, 2));
  EXPECT_THAT(data_requests(c, "two.scs"), ::testing::ElementsAre(1));
  // One connection from b at each source for both downloads.
  EXPECT_EQ(log_count(a, "[P2P] Incoming connection from " + b.id()), 1U);
  EXPECT_EQ(log_count(c, "[P2P] Incoming connection from " + b.id()), 1U);
}

TEST_F(Swarm, AFriendThatRestartedSinceTheLastDownloadIsConnectedAgain) {
  const std::string content = random_bytes(BLOCK_SIZE + 7, 20);
  write_file(a.ats() / "one.scs", content);
  write_file(a.ats() / "two.scs", content);
  ASSERT_TRUE(download(b, {a.id()}, "ATS", "one.scs").ok());
  const std::string a_id = a.id();
  a.stop();
  a.start();
  b.learn_address_of(a);
  ASSERT_EQ(a.id(), a_id);
  const auto done = download(b, {a_id}, "ATS", "two.scs");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(b.ats() / "two.scs"), content);
}

TEST_F(Swarm, AFriendThatBlacklistedUsSinceTheLastDownloadServesNothingMore) {
  const std::string content = random_bytes(BLOCK_SIZE + 7, 21);
  write_file(a.ats() / "one.scs", content);
  write_file(a.ats() / "two.scs", content);
  ASSERT_TRUE(download(b, {a.id()}, "ATS", "one.scs").ok());
  a.edit_config([&](auto& c) { c.blacklist.push_back({"b", b.id()}); });

  const auto done = download(b, {a.id()}, "ATS", "two.scs");
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(data_requests(a, "two.scs").empty());
  EXPECT_FALSE(std::filesystem::exists(b.ats() / "two.scs"));
  // The request on the kept connection was refused silently; the download
  // then connected afresh, which the shield refused and logged.
  EXPECT_EQ(log_count(a, "[SHIELD] Connection BLOCKED (Blacklist): " + b.id()), 1U);
}

// ---- sources that lie about sizes, lengths and their replies

namespace lies = kalvreth::testing::lies;
using kalvreth::testing::HostileSource;

class HostileRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start();
    liar.introduce_to(b);
  }

  Status fetch(const std::string& name) { return download(b, {liar.id_text()}, "ATS", name); }
  // The reply to INFO: this one record, whatever is asked.
  void serve_record(const file_scanner::ModFile& record) {
    liar.set_info([reply = lies::reply_of({record})](const std::string&, const std::string&) { return reply; });
  }
  // DATA: block i of `content` as the liar chooses to cut it.
  void serve_blocks(std::vector<std::string> blocks) {
    liar.set_data([blocks = std::move(blocks)](const std::string&, const std::string&, std::uint64_t i) {
      return i < blocks.size() ? blocks[i] : std::string();
    });
  }
  bool exists(const std::string& name) { return std::filesystem::exists(b.ats() / name); }

  PeerNode b;
  HostileSource liar;
};

// A source whose record, blocks and file hash agree with each other, but
// whose blocks do not have the lengths the record's size gives them.
TEST_F(HostileRecords, EveryBlockMustHaveTheLengthOfItsPlace) {
  struct Case {
    const char* label;
    std::uint64_t size;                // what the record says
    std::vector<std::uint64_t> sizes;  // of the blocks it serves
    std::string error;
  };
  const Case cases[] = {
      {"the last block too long",
       1'048'586,
       {BLOCK_SIZE, BLOCK_SIZE},
       "[P2P] Block 1 failed after swarm exhaustion: [P2P] Block 1 length mismatch (Source 0): 1048576 bytes, "
       "expected 10"},
      {"the last block too short",
       2 * BLOCK_SIZE,
       {BLOCK_SIZE, 9},
       "[P2P] Block 1 failed after swarm exhaustion: [P2P] Block 1 length mismatch (Source 0): 9 bytes, "
       "expected 1048576"},
      {"a first block too short",
       2 * BLOCK_SIZE + 5,
       {BLOCK_SIZE - 1, BLOCK_SIZE, 5},
       "[P2P] Block 0 failed after swarm exhaustion: [P2P] Block 0 length mismatch (Source 0): 1048575 bytes, "
       "expected 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = std::string("lie") + std::to_string(&c - cases) + ".scs";
    std::vector<std::string> blocks;
    std::string served;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      blocks.push_back(random_bytes(c.sizes[i], static_cast<unsigned>(40 + i)));
      served += blocks.back();
    }
    // The hashes of exactly what is served, block by block and as a whole.
    auto record = lies::record_of(name, served);
    record.size = c.size;
    record.blocks.emplace();
    for (const auto& block : blocks) record.blocks->push_back(file_scanner::hash_bytes(block));
    serve_record(record);
    serve_blocks(blocks);

    const auto done = fetch(name);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(exists(name)) << "a file of the wrong size was put in place";
    // Blocks of the right length went into the part file; it keeps the
    // record's size and stays for a later attempt.
    if (exists(name + ".part")) {
      EXPECT_EQ(std::filesystem::file_size(b.ats() / (name + ".part")), c.size);
    }
  }
}

TEST_F(HostileRecords, SizesWhoseArithmeticWouldWrapAreRefusedBeforeAnyFile) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t size;
    std::size_t blocks;
    std::string error;
  };
  const Case cases[] = {
      {max, 0, "[P2P] Block list does not match the file size (0 blocks for 18446744073709551615 bytes)"},
      {max - BLOCK_SIZE + 2, 0,
       "[P2P] Block list does not match the file size (0 blocks for 18446744073708503041 bytes)"},
      {max, 1, "[P2P] Block list does not match the file size (1 blocks for 18446744073709551615 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    file_scanner::ModFile record = lies::record_of("wrap.scs", "");
    record.size = c.size;
    record.blocks = std::vector<std::string>(c.blocks, file_scanner::hash_bytes("b"));
    serve_record(record);
    const auto done = fetch("wrap.scs");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(exists("wrap.scs.part"));
    EXPECT_EQ(liar.count("DATA"), 0u);
  }
}

TEST(CheckRecord, SizesAboveOneTebibyteAreRefused) {
  file_scanner::ModFile record;
  record.size = client::MAX_FILE_SIZE;
  record.blocks = std::vector<std::string>(file_scanner::block_count(record.size));
  EXPECT_TRUE(client::check_record(record).ok());
  record.size = client::MAX_FILE_SIZE + 1;
  record.blocks->emplace_back();
  ASSERT_EQ(record.blocks->size(), file_scanner::block_count(record.size));
  EXPECT_EQ(client::check_record(record).error(), "[P2P] Invalid file size: 1099511627777");
}

TEST_F(HostileRecords, APartFileThatWouldNotFitOnTheDiskIsNeverMade) {
  // 15,000 blocks: a 14.6 GiB part file, from one INFO reply of under 1 MiB.
  file_scanner::ModFile record = lies::record_of("huge.scs", "");
  record.size = 15'000 * BLOCK_SIZE;
  record.blocks = std::vector<std::string>(15'000, file_scanner::hash_bytes("b"));
  serve_record(record);
  b.t.platform.free_bytes = std::uint64_t{10} << 30;
  const auto done = fetch("huge.scs");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "[FS] Not enough free space: 14.6 GiB needed, 10.0 GiB free");
  EXPECT_FALSE(exists("huge.scs.part"));
  EXPECT_EQ(liar.count("DATA"), 0u);

  // What a part file already holds counts as taken: only the rest is needed.
  const std::string content = random_bytes(2 * BLOCK_SIZE, 50);
  serve_record(lies::record_of("half.scs", content));
  write_file(b.ats() / "half.scs.part", content.substr(0, BLOCK_SIZE));
  b.t.platform.free_bytes = BLOCK_SIZE / 2;
  EXPECT_EQ(fetch("half.scs").error(), "[FS] Not enough free space: 1.0 MiB needed, 512.0 KiB free");
  EXPECT_EQ(read_file(b.ats() / "half.scs.part"), content.substr(0, BLOCK_SIZE));
}

TEST_F(HostileRecords, APartFileMadeForNothingIsRemovedAndOneWithBlocksStays) {
  const std::string content = random_bytes(3 * BLOCK_SIZE, 51);
  serve_record(lies::record_of("x.scs", content));
  // Nothing served: the download fails before any block is written.
  const auto nothing = fetch("x.scs");
  ASSERT_FALSE(nothing.ok());
  // On Windows the name goes once the last block task has closed the file.
  EXPECT_TRUE(testing::eventually([&] { return !exists("x.scs.part"); }));

  // Block 0 served, the rest not: the part file keeps block 0 for a resume.
  serve_blocks({lies::block_of(content, 0)});
  const auto partly = fetch("x.scs");
  ASSERT_FALSE(partly.ok());
  ASSERT_TRUE(exists("x.scs.part"));
  EXPECT_EQ(read_file(b.ats() / "x.scs.part").substr(0, BLOCK_SIZE), lies::block_of(content, 0));

  // The rest arrives: only blocks 1 and 2 are asked for.
  serve_blocks({lies::block_of(content, 0), lies::block_of(content, 1), lies::block_of(content, 2)});
  const std::size_t asked_before = liar.count("DATA");
  ASSERT_TRUE(fetch("x.scs").ok());
  EXPECT_EQ(read_file(b.ats() / "x.scs"), content);
  EXPECT_EQ(liar.count("DATA") - asked_before, 2u);
}

TEST_F(HostileRecords, RepliesOfLyingShapeFailWithTheirText) {
  struct Case {
    const char* label;
    std::function<std::string(std::size_t)> reply;  // of at most this many bytes
    std::string error;                              // a prefix for JSON reader errors
    std::string info_error = {};                    // for INFO, when it differs
  };
  const Case cases[] = {
      {"[ up to the limit", lies::nested_arrays, "item 0: invalid ModFile: expected an object, found array"},
      {"[ under a key no reader uses", [](std::size_t n) { return "[{\"x\":" + lies::nested_arrays(n - 6); },
       "[P2P] Reply nested deeper than 16 levels"},
      {"{} up to the limit", lies::empty_objects, "item 0: invalid ModFile: missing field \"name\""},
      {"garbage", [](std::size_t) { return lies::garbage(100'000, 52); }, "[json.exception.parse_error"},
      {"an object", [](std::size_t) { return std::string("{}"); },
       "invalid ModFile list: expected an array, found object"},
      // An empty INFO reply is a friend without the file.
      {"empty", [](std::size_t) { return std::string(); }, "[json.exception.parse_error.101]",
       "[P2P] File not available from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    liar.set_list([reply = c.reply(client::LIST_REPLY_LIMIT - 1)](const std::string&) { return reply; });
    const auto list = b.t.runtime.block_on(client::sync_with_friend(b.app(), liar.id_text(), "ATS"));
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().starts_with("[P2P] Fetch failed: " + c.error)) << list.error();
    // The same lies as an INFO reply, within the INFO limit.
    liar.set_info(
        [reply = c.reply(client::INFO_REPLY_LIMIT - 1)](const std::string&, const std::string&) { return reply; });
    const auto done = fetch("x.scs");
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().starts_with(c.info_error.empty() ? c.error : c.info_error)) << done.error();
    EXPECT_FALSE(exists("x.scs.part"));
  }
}

TEST(DownloadErrors, EarlyFailuresHaveTheirOwnTexts) {
  PeerNode a, b;
  a.start();
  // No node yet on b.
  EXPECT_EQ(download(b, {}, "ATS", "x.scs").error(), "[P2P] Node not initialized");
  b.start();
  b.befriend(a);
  write_file(a.ats() / "x.scs", "abc");
  write_file(a.ets2() / "x.scs", "abc");
  EXPECT_EQ(download(b, {"zz", "00"}, "ATS", "x.scs").error(), "[P2P] No active sources.");
  // A friend without the file, or without a folder for the game, answers INFO
  // with nothing: that is the file not being there, not a reply to parse.
  EXPECT_EQ(download(b, {a.id()}, "ATS", "missing.scs").error(), "[P2P] File not available from friend: missing.scs");
  EXPECT_EQ(download(b, {a.id()}, "ats", "x.scs").error(), "[P2P] File not available from friend: x.scs");
  a.edit_config([](auto& c) { c.ets2_path = ""; });
  EXPECT_EQ(download(b, {a.id()}, "ETS2", "x.scs").error(), "[P2P] File not available from friend: x.scs");
  a.edit_config([&a](auto& c) { c.ets2_path = a.ets2().string(); });
  b.edit_config([](auto& c) { c.ets2_path = ""; });
  EXPECT_EQ(download(b, {a.id()}, "ETS2", "x.scs").error(), "[CONFIG] Mod path for ETS2 is not set.");
  b.t.platform.process_names = {"eurotrucks2.exe"};
  EXPECT_EQ(download(b, {a.id()}, "ATS", "x.scs").error(), "[FS] Game running. Download blocked.");
}

}  // namespace
}  // namespace kalvreth::p2p
