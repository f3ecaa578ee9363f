// The inventory server over real nodes on the loopback address: LIST, INFO
// and DATA as a peer sends them byte for byte, the log lines, the path and
// index rules, requests that arrive cut or never arrive, the node-wide pool
// of block-read permits, replies that their peer never reads, and the shield
// at connection and request level.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <functional>
#include <future>
#include <optional>

#include "net/stream.hpp"
#include "p2p_test_util.hpp"
#include "services/file_scanner.hpp"
#include "services/inventory_manager.hpp"
#include "services/p2p/handlers.hpp"
#include "support/hostile_peer.hpp"
#include "support/read_count.hpp"

namespace kalvreth::p2p {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using kalvreth::testing::bytes_read_so_far;
using kalvreth::testing::random_bytes;
using kalvreth::testing::write_file;

constexpr std::size_t MiB = 1'048'576;

std::string block_of(const std::string& content, std::size_t index) {
  return content.substr(index * MiB, MiB);
}

// The single-file record the server must send for `path`, as compact JSON.
std::string info_reply_for(const fs::path& path) {
  auto record = file_scanner::scan_file(path.string(), file_scanner::HashMode::WithBlocks);
  EXPECT_TRUE(record.ok()) << record.error();
  Json one = Json::array();
  one.push_back(file_scanner::to_json(record.value()));
  return one.dump();
}

class InventoryServer : public ::testing::Test {
 protected:
  PeerNode server;
  std::string x_content = random_bytes(5 * MiB / 2, 1);  // three blocks, the last one half full
  std::string part_content = random_bytes(3 * MiB / 2, 2);
  std::string e_content = random_bytes(1000, 3);
  const std::string secret = std::string(4096, 'S');
  std::shared_ptr<net::Endpoint> client;
  std::string client_id;

  void SetUp() override {
    write_file(server.ats() / "x.scs", x_content);
    write_file(server.ats() / "y.scs.part", part_content);
    write_file(server.ets2() / "e.scs", e_content);
    fs::create_directories(server.ats() / "sub");
    // Outside the mod folder: one and two levels up.
    write_file(server.t.home.path() / "secret.scs", secret);
    server.start();
    server.refresh_inventory();
    client = client_of(server);
    client_id = client->node_id().to_string();
    server.t.recorder.clear();  // the start and the inventory cycle
  }

  net::NodeId server_id() { return server.node()->node_id(); }

  std::string cached(const std::string& game) {
    return *server.t.runtime.block_on(inventory_manager::cached_json(server.app(), game));
  }

  Result<net::Connection> connect(std::shared_ptr<net::Endpoint> from = nullptr) {
    auto task = connect_to(from ? from : client, server_id(), std::string(INVENTORY_ALPN));
    return server.t.runtime.block_on(std::move(task));
  }

  Result<std::string> ask(const net::Connection& c, const std::string& request, std::chrono::seconds limit = 10s) {
    return server.t.runtime.block_on(runtime::with_timeout(request_on(c, request), limit));
  }

  Result<std::string> ask_once(const std::string& request, std::shared_ptr<net::Endpoint> from = nullptr) {
    return server.t.runtime.block_on(
        runtime::with_timeout(request_once(from ? from : client, server_id(), request), 10s));
  }

  // The requests at once, each on a connection of its own, each with a time
  // limit; the replies in order.
  std::vector<Result<std::string>> ask_together(const std::vector<std::string>& requests,
                                                std::chrono::seconds limit = 20s) {
    std::vector<std::future<Result<std::string>>> pending;
    // Each peer's endpoint must outlive its request.
    std::vector<std::shared_ptr<net::Endpoint>> peers;
    for (const auto& request : requests) {
      peers.push_back(client_of(server));
      pending.push_back(std::async(std::launch::async, [this, peer = peers.back(), request, limit] {
        return server.t.runtime.block_on(runtime::with_timeout(request_once(peer, server_id(), request), limit));
      }));
    }
    std::vector<Result<std::string>> replies;
    for (auto& p : pending) replies.push_back(p.get());
    return replies;
  }

  LogLine incoming() { return {"[P2P] Incoming connection from " + client_id, "success"}; }
  LogLine info_line(const std::string& text) { return {text, "info"}; }
};

struct RequestCase {
  std::string request;
  std::string reply;
};

void expect_replies(const std::vector<RequestCase>& cases,
                    const std::function<Result<std::string>(const std::string&)>& ask) {
  for (const auto& c : cases) {
    auto reply = ask(c.request);
    ASSERT_TRUE(reply.ok()) << c.request << ": " << reply.error();
    EXPECT_EQ(reply->size(), c.reply.size()) << c.request;
    EXPECT_TRUE(reply.value() == c.reply) << c.request;
  }
}

TEST_F(InventoryServer, ListAnswersTheCachedTextByteForByte) {
  const std::string ats = cached("ATS");
  const std::string ets2 = cached("ETS2");
  ASSERT_NE(ats.find("\"x.scs\""), std::string::npos) << ats;
  ASSERT_NE(ets2.find("\"e.scs\""), std::string::npos) << ets2;

  auto connection = connect();
  ASSERT_TRUE(connection.ok()) << connection.error();
  const std::vector<RequestCase> cases = {
      {"LIST", ats},
      {"LIST|ATS", ats},
      {"LIST|ETS2", ets2},
      {"LIST|ets2", ""},
      {"LIST|", ""},
      {"list|ATS", ""},
      {"", ""},
      {"LIST |ATS", ""},
      // Longer than one read: the rest is never looked at.
      {"LIST|ATS|" + std::string(3000, 'z'), ats},
  };
  expect_replies(cases, [&](const std::string& r) { return ask(connection.value(), r); });

  const std::string from = "[P2P] LIST request from " + client_id + ": ";
  EXPECT_EQ(log_lines(server), (std::vector<LogLine>{incoming(), info_line(from + "ATS"), info_line(from + "ATS"),
                                                     info_line(from + "ETS2"), info_line(from + "ets2"),
                                                     info_line(from), info_line(from + "ATS")}));
}

TEST_F(InventoryServer, ListFollowsTheCacheNotTheFolder) {
  // A file added without an inventory cycle is not listed yet.
  write_file(server.ats() / "late.scs", "late");
  auto before = ask_once("LIST|ATS");
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(before->find("late.scs"), std::string::npos);
  server.refresh_inventory();
  auto after = ask_once("LIST|ATS");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value(), cached("ATS"));
  EXPECT_NE(after->find("late.scs"), std::string::npos);
}

TEST_F(InventoryServer, InfoAnswersOneCompactRecordWithEveryBlockHash) {
  const std::string x = info_reply_for(server.ats() / "x.scs");
  const std::vector<RequestCase> cases = {
      {"INFO|ATS|x.scs", x},
      {"INFO|ATS|sub/../x.scs", x},
      {"INFO|ATS|../x.scs", x},
      {"INFO|ATS|a\\b\\x.scs", x},
      {"INFO|ATS|C:\\mods\\x.scs", x},
      // Only a part file: the lookup falls back to it.
      {"INFO|ATS|y.scs", info_reply_for(server.ats() / "y.scs.part")},
      {"INFO|ETS2|e.scs", info_reply_for(server.ets2() / "e.scs")},
      {"INFO|ATS|missing.scs", ""},
      {"INFO|ETS2|x.scs", ""},
      {"INFO|ets2|e.scs", ""},
      {"INFO|ATS|", ""},
      {"INFO", ""},
      {"INFO|ATS|sub/", ""},
      {"INFO|ATS|..", ""},
      {"INFO|ATS|.", ""},
      {"INFO|ATS|C:x.scs", ""},
      {"INFO|ATS|../secret.scs", ""},
      {"INFO|ATS|../../secret.scs", ""},
      {"INFO|ATS|x.scs ", ""},
  };
  auto connection = connect();
  ASSERT_TRUE(connection.ok()) << connection.error();
  expect_replies(cases, [&](const std::string& r) { return ask(connection.value(), r); });

  // The record itself: one element, all three block hashes, state local,
  // no owners, no white space.
  auto reply = ask(connection.value(), "INFO|ATS|x.scs");
  ASSERT_TRUE(reply.ok());
  const Json parsed = Json::parse(reply.value());
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["name"], "x.scs");
  EXPECT_EQ(parsed[0]["size"], x_content.size());
  EXPECT_EQ(parsed[0]["hash"], file_scanner::hash_bytes(x_content));
  EXPECT_EQ(parsed[0]["state"], "local");
  EXPECT_TRUE(parsed[0]["owners"].is_null());
  EXPECT_EQ(parsed[0]["blocks"], Json::array({file_scanner::hash_bytes(block_of(x_content, 0)),
                                              file_scanner::hash_bytes(block_of(x_content, 1)),
                                              file_scanner::hash_bytes(block_of(x_content, 2))}));
  EXPECT_EQ(reply->find_first_of(" \n"), std::string::npos);

  const auto lines = log_lines(server);
  const std::string from = "[P2P] INFO request from " + client_id + ": ";
  EXPECT_EQ(lines.size(), cases.size() + 2);  // the connection, every request
  EXPECT_NE(std::find(lines.begin(), lines.end(), info_line(from + "ATS/sub/../x.scs")), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), info_line(from + "ets2/e.scs")), lines.end());
  // A missing game and name are logged as ATS and empty.
  EXPECT_NE(std::find(lines.begin(), lines.end(), info_line(from + "ATS/")), lines.end());
}

TEST_F(InventoryServer, DataAnswersTheRawBlock) {
  const std::vector<RequestCase> cases = {
      {"DATA|ATS|x.scs|0", block_of(x_content, 0)},
      {"DATA|ATS|x.scs|1", block_of(x_content, 1)},
      {"DATA|ATS|x.scs|2", block_of(x_content, 2)},  // the short last block
      {"DATA|ATS|x.scs|abc", block_of(x_content, 0)},
      {"DATA|ATS|x.scs|", block_of(x_content, 0)},
      {"DATA|ATS|x.scs|-1", block_of(x_content, 0)},
      {"DATA|ATS|x.scs|18446744073709551616", block_of(x_content, 0)},
      {"DATA|ATS|x.scs|+2", block_of(x_content, 2)},
      {"DATA|ATS|x.scs|01", block_of(x_content, 1)},
      {"DATA|ATS|x.scs|1|ignored|fields", block_of(x_content, 1)},
      // Only the first 1024 bytes are the request: the rest of a long one is
      // never read, so a digit beyond them does not count.
      {"DATA|ATS|x.scs|1|" + std::string(3000, 'z'), block_of(x_content, 1)},
      {"DATA|ATS|x.scs|" + std::string(1009, '0') + "1", block_of(x_content, 0)},
      {"DATA|ATS|x.scs|" + std::string(1008, '0') + "1", block_of(x_content, 1)},
      {"DATA|ATS|sub/../x.scs|1", block_of(x_content, 1)},
      {"DATA|ATS|a\\b\\x.scs|1", block_of(x_content, 1)},
      {"DATA|ATS|y.scs.part|1", block_of(part_content, 1)},
      {"DATA|ETS2|e.scs|0", e_content},
      // One past the last block, and far beyond it.
      {"DATA|ATS|x.scs|3", ""},
      {"DATA|ATS|x.scs|18446744073709551615", ""},
      {"DATA|ATS|x.scs", ""},
      {"DATA", ""},
      {"DATA|ats|x.scs|0", ""},
      {"DATA|ETS2|x.scs|0", ""},
      {"DATA|ATS||0", ""},
      {"DATA|ATS|sub|0", ""},
      {"DATA|ATS|sub/|0", ""},
      {"DATA|ATS|..|0", ""},
      // A part file is served under its own name only.
      {"DATA|ATS|y.scs|0", ""},
      {"DATA|ATS|missing.scs|0", ""},
      {"data|ATS|x.scs|0", ""},
  };
  auto connection = connect();
  ASSERT_TRUE(connection.ok()) << connection.error();
  expect_replies(cases, [&](const std::string& r) { return ask(connection.value(), r); });

  const auto lines = log_lines(server);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      info_line("[P2P] DATA request from " + client_id + ": ATS/x.scs (Block abc)")),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      info_line("[P2P] DATA request from " + client_id + ": ATS/x.scs (Block 18446744073709551616)")),
            lines.end());
  // Fewer than four fields is no DATA request, nor is "data": nothing logged
  // for those three.
  EXPECT_EQ(lines.size(), 1 + cases.size() - 3);
}

TEST_F(InventoryServer, PathTricksNeverReachFilesOutsideTheModFolder) {
  const std::string secret_hash = file_scanner::hash_bytes(secret);
  for (const std::string& name : std::vector<std::string>{"../secret.scs", "../../secret.scs", "..\\secret.scs",
                                                          (server.t.home.path() / "secret.scs").string(),
                                                          "sub/../../secret.scs", "ats/../secret.scs"}) {
    for (const std::string& request : {"DATA|ATS|" + name + "|0", "INFO|ATS|" + name}) {
      auto reply = ask_once(request);
      ASSERT_TRUE(reply.ok()) << request << ": " << reply.error();
      EXPECT_EQ(reply.value(), "") << request;
      EXPECT_EQ(reply->find(secret_hash), std::string::npos) << request;
      EXPECT_EQ(reply->find("SSSS"), std::string::npos) << request;
    }
  }
}

TEST_F(InventoryServer, AnUnsetModFolderServesNoFiles) {
  server.edit_config([](config_manager::Config& c) { c.ats_path.clear(); });
  for (const std::string request : {"INFO|ATS|x.scs", "DATA|ATS|x.scs|0"}) {
    auto reply = ask_once(request);
    ASSERT_TRUE(reply.ok()) << request << ": " << reply.error();
    EXPECT_EQ(reply.value(), "") << request;
  }
  // ETS2 is still served.
  auto reply = ask_once("DATA|ETS2|e.scs|0");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), e_content);
}

// Sends `first`, waits, then the rest on the same stream, and reads the reply.
Task<Result<std::string>> request_in_two_pieces(net::Connection connection, std::string first, std::string rest) {
  auto opening = connection.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) co_return Error{stream.error()};
  auto writing = stream->write_all(first);
  if (auto written = co_await std::move(writing); !written.ok()) co_return Error{written.error()};
  co_await runtime::sleep_for(500ms);
  // The server may already have given up reading: the rest may be refused.
  auto writing_rest = stream->write_all(rest);
  (void)co_await std::move(writing_rest);
  auto finishing = stream->finish();
  (void)co_await std::move(finishing);
  auto reading = stream->read_to_end(4u << 20);
  co_return co_await std::move(reading);
}

TEST_F(InventoryServer, ARequestIsWhatTheFirstReadReturns) {
  auto connection = connect();
  ASSERT_TRUE(connection.ok()) << connection.error();
  // In one piece the request is answered ...
  auto whole = ask(connection.value(), "DATA|ATS|x.scs|0");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_TRUE(whole.value() == block_of(x_content, 0));
  // ... cut after "x.s" it has three fields and no reply.
  auto cut = server.t.runtime.block_on(
      runtime::with_timeout(request_in_two_pieces(connection.value(), "DATA|ATS|x.s", "cs|0"), 10s));
  EXPECT_TRUE(!cut.ok() || cut->empty()) << cut->size();
  // Cut after the bar that opens the index field it reads as block 0.
  auto at_bar = server.t.runtime.block_on(
      runtime::with_timeout(request_in_two_pieces(connection.value(), "DATA|ATS|x.scs|", "1"), 10s));
  ASSERT_TRUE(at_bar.ok()) << at_bar.error();
  EXPECT_TRUE(at_bar.value() == block_of(x_content, 0));

  const std::string from = "[P2P] DATA request from " + client_id + ": ATS/x.scs (Block ";
  EXPECT_EQ(log_lines(server), (std::vector<LogLine>{incoming(), info_line(from + "0)"), info_line(from + ")")}));
}

// Opens a stream and sends nothing on it; stopping our receiving side is
// what makes the stream known to the server without a byte of request. The
// result is how long the server kept the stream before giving it up.
Task<Result<std::chrono::steady_clock::duration>> silent_stream(net::Connection connection) {
  auto opening = connection.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) co_return Error{stream.error()};
  const auto start = std::chrono::steady_clock::now();
  stream->stop(0);
  auto waiting = stream->stopped();
  auto outcome = co_await std::move(waiting);
  if (!outcome.ok()) co_return Error{outcome.error()};
  if (outcome.value() != net::SendOutcome::stopped) co_return Error{"the server did not stop the stream"};
  co_return std::chrono::steady_clock::now() - start;
}

TEST_F(InventoryServer, AStreamWithoutARequestIsGivenUpAfterTenSeconds) {
  auto connection = connect();
  ASSERT_TRUE(connection.ok()) << connection.error();
  auto waited = server.t.runtime.block_on(runtime::with_timeout(silent_stream(connection.value()), 15s));
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_GE(waited.value(), 9500ms);
  EXPECT_LE(waited.value(), 12s);
  // The connection itself stays usable.
  auto reply = ask(connection.value(), "LIST|ATS");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), cached("ATS"));
}

TEST_F(InventoryServer, EveryConnectionLogsOneIncomingLine) {
  for (int i = 0; i < 3; ++i) {
    auto connection = connect();
    ASSERT_TRUE(connection.ok()) << connection.error();
    ASSERT_TRUE(server.t.recorder.wait_for_log(incoming().first, 5s));
    auto reply = ask(connection.value(), "LIST|ATS");
    ASSERT_TRUE(reply.ok()) << reply.error();
  }
  const auto lines = log_lines(server);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), incoming()), 3);
}

TEST_F(InventoryServer, BlockReadsShareTheNodesFivePermits) {
  auto permits = server.node()->block_read_permits();
  ASSERT_EQ(permits->available(), 5u);
  // Hold every permit of the node: block reads must wait, LIST and INFO not.
  std::vector<runtime::AsyncSemaphore::Permit> held;
  for (int i = 0; i < 5; ++i) {
    auto p = permits->try_acquire();
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  ASSERT_EQ(permits->available(), 0u);
  auto list = ask_once("LIST|ATS");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list.value(), cached("ATS"));
  auto info = ask_once("INFO|ATS|x.scs");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info.value(), info_reply_for(server.ats() / "x.scs"));

  // Six block requests from three different peers.
  std::vector<std::shared_ptr<net::Endpoint>> peers = {client_of(server), client_of(server), client_of(server)};
  std::vector<std::future<Result<std::string>>> replies;
  for (int i = 0; i < 6; ++i) {
    auto peer = peers[static_cast<std::size_t>(i) % peers.size()];
    const std::string request = "DATA|ATS|x.scs|" + std::to_string(i % 3);
    replies.push_back(std::async(std::launch::async, [this, peer, request] {
      return server.t.runtime.block_on(runtime::with_timeout(request_once(peer, server_id(), request), 30s));
    }));
  }
  auto data_lines = [this] {
    std::size_t n = 0;
    for (const auto& [message, type] : log_lines(server)) n += message.starts_with("[P2P] DATA request from ");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return data_lines() == 6; }));
  std::this_thread::sleep_for(500ms);
  for (auto& r : replies) EXPECT_EQ(r.wait_for(0s), std::future_status::timeout) << "served without a permit";

  // One permit is enough for all six, one after the other: each returns it.
  held.pop_back();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply.value() == block_of(x_content, i % 3)) << i;
  }
  EXPECT_TRUE(eventually([&] { return permits->available() == 1; }));
  held.clear();
  EXPECT_EQ(permits->available(), 5u);
}

TEST_F(InventoryServer, AFailedBlockReadReturnsItsPermit) {
  // Four permits held here leave one for the peers; a request that fails
  // after taking it must give it back, or the next block read waits forever.
  auto permits = server.node()->block_read_permits();
  std::vector<runtime::AsyncSemaphore::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*permits->try_acquire()));
  for (const std::string request : {"DATA|ATS|missing.scs|0", "DATA|ATS|x.scs|9", "DATA|ATS|..|0"}) {
    auto reply = ask_once(request);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value(), "") << request;
    EXPECT_TRUE(eventually([&] { return permits->available() == 1; })) << request << " kept its permit";
  }
  auto reply = ask_once("DATA|ATS|x.scs|2");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply.value() == block_of(x_content, 2));
  EXPECT_TRUE(eventually([&] { return permits->available() == 1; }));
}

// ---- files that cost the server: part files read on request, files that
// are no regular files

// Files changed less than a second before they are read are not remembered.
void let_files_settle() {
  std::this_thread::sleep_for(1100ms);
}

TEST_F(InventoryServer, AnUnchangedPartFileIsReadOnceForAnyNumberOfInfoRequests) {
  const std::string part = random_bytes(8 * MiB, 5);
  write_file(server.ats() / "big.scs.part", part);
  let_files_settle();
  const std::string expected = info_reply_for(server.ats() / "big.scs.part");

  std::vector<Result<std::string>> replies;
  const std::uint64_t before = bytes_read_so_far();
  replies = ask_together(std::vector<std::string>(20, "INFO|ATS|big.scs"));
  const std::uint64_t read = bytes_read_so_far() - before;
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value(), expected);
  }
  EXPECT_LT(read, 2 * part.size()) << "the part file was read " << read / part.size() << " times";

  // A download writes a block: the next request sees the part file as it is.
  ASSERT_TRUE(file_scanner::write_block((server.ats() / "big.scs.part").string(), 3, random_bytes(MiB, 6)).ok());
  const auto changed = ask_once("INFO|ATS|big.scs");
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed.value(), info_reply_for(server.ats() / "big.scs.part"));
  EXPECT_NE(changed.value(), expected);
}

TEST_F(InventoryServer, InfoReadsOneFileAtATimeForTheWholeNode) {
  write_file(server.ats() / "new.scs.part", random_bytes(2 * MiB, 7));
  let_files_settle();
  // The node's one read permit, held here: an INFO that must read a file
  // waits, LIST and an INFO that needs no reading do not.
  auto held = server.app().info_reads.try_acquire();
  ASSERT_TRUE(held.has_value());
  auto waiting = std::async(std::launch::async, [this] {
    return server.t.runtime.block_on(runtime::with_timeout(request_once(client, server_id(), "INFO|ATS|new.scs"), 30s));
  });
  ASSERT_TRUE(server.t.recorder.wait_for_log("[P2P] INFO request from " + client_id + ": ATS/new.scs", 5s));
  auto list = ask_once("LIST|ATS");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list.value(), cached("ATS"));
  // x.scs is in the hash cache since the inventory cycle of SetUp... unless
  // it was too fresh then; the inventory is run again now that it has settled.
  server.refresh_inventory();
  auto known = ask_once("INFO|ATS|x.scs");
  ASSERT_TRUE(known.ok()) << known.error();
  EXPECT_EQ(known.value(), info_reply_for(server.ats() / "x.scs"));
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "read without the permit";

  held.reset();
  auto reply = waiting.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), info_reply_for(server.ats() / "new.scs.part"));
}

TEST_F(InventoryServer, ARequesterThatLeavesTakesItsReadingWithIt) {
  const std::string part = random_bytes(8 * MiB, 8);
  write_file(server.ats() / "gone.scs.part", part);
  let_files_settle();
  struct Case {
    const char* label;
    bool close_connection;  // else only the stream is given up
  };
  for (const Case c : {Case{"connection closed", true}, Case{"request given up", false}}) {
    SCOPED_TRACE(c.label);
    server.t.recorder.clear();
    auto held = server.app().info_reads.try_acquire();
    ASSERT_TRUE(held.has_value());
    const std::uint64_t before = bytes_read_so_far();
    auto leaver = client_of(server);
    auto connection = connect(leaver);
    ASSERT_TRUE(connection.ok()) << connection.error();
    // Gives up after a second, as a client's own time limit would.
    auto asking = ask(connection.value(), "INFO|ATS|gone.scs", 1s);
    EXPECT_FALSE(asking.ok());
    ASSERT_TRUE(server.t.recorder.wait_for_log(
        "[P2P] INFO request from " + leaver->node_id().to_string() + ": ATS/gone.scs", 5s));
    if (c.close_connection) connection->close();
    // The lookup leaves the permit's queue once the node sees the requester
    // gone (a slow network stack may take a while to tell it).
    EXPECT_TRUE(eventually([&] { return server.app().info_reads.waiting() == 0; }));
    held.reset();
    std::this_thread::sleep_for(700ms);
    EXPECT_LT(bytes_read_so_far() - before, part.size() / 2) << "the part file was read for nobody";
    EXPECT_TRUE(eventually([&] { return server.app().info_reads.available() == 1; }));
  }
}

// Devices and FIFOs are POSIX files; Windows has no such thing in a folder.
#ifndef _WIN32
TEST_F(InventoryServer, FilesThatAreNotRegularFilesAreNeverReadAndHoldNoThread) {
  // Named like mods: a link to an endless device, a FIFO nobody writes, and
  // a part file that is a link to a FIFO.
  fs::create_symlink("/dev/zero", server.ats() / "zero.scs");
  ASSERT_EQ(::mkfifo((server.ats() / "pipe.scs").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((server.t.home.path() / "elsewhere").c_str(), 0644), 0);
  fs::create_symlink(server.t.home.path() / "elsewhere", server.ats() / "half.scs.part");
  server.refresh_inventory();
  const std::string listed = cached("ATS");
  for (const char* name : {"zero.scs", "pipe.scs", "half.scs"}) EXPECT_EQ(listed.find(name), std::string::npos);

  // More requests than the node has threads, workers and blocking pool alike.
  std::vector<std::string> requests;
  for (int i = 0; i < 4; ++i) {
    for (const char* r : {"INFO|ATS|zero.scs", "INFO|ATS|pipe.scs", "INFO|ATS|half.scs", "DATA|ATS|zero.scs|0",
                          "DATA|ATS|pipe.scs|0", "DATA|ATS|half.scs.part|0"}) {
      requests.emplace_back(r);
    }
  }
  const auto replies = ask_together(requests);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i].ok()) << requests[i] << ": " << replies[i].error();
    EXPECT_EQ(replies[i].value(), "") << requests[i];
  }
  // Every thread is free again: real files are served as before.
  auto list = ask_once("LIST|ATS");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list.value(), listed);
  auto info = ask_once("INFO|ATS|x.scs");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info.value(), info_reply_for(server.ats() / "x.scs"));
}
#endif

TEST_F(InventoryServer, UnreadRepliesStayBoundedWhileFriendsAreServed) {
  // Many small files make a LIST reply of a few hundred KiB; a larger file
  // gives block requests something to read.
  for (int i = 0; i < 1500; ++i) write_file(server.ets2() / ("m" + std::to_string(i) + ".scs"), std::to_string(i));
  const std::string big = random_bytes(12 * MiB, 4);
  write_file(server.ats() / "big.scs", big);
  const std::size_t per_connection = 4 * MiB;
  const std::size_t per_node = 12 * MiB;
  server.stop();
  NodeOptions options;
  options.tune_endpoint = [&](net::EndpointOptions& o) {
    o.connection_send_budget = per_connection;
    o.send_budget = per_node;
    o.send_stall_limit = 1s;
  };
  server.start(std::move(options));
  server.refresh_inventory();
  client = client_of(server);
  ASSERT_GT(cached("ETS2").size(), 100'000u);

  std::vector<std::string> block_requests;
  for (int i = 0; i < 12; ++i) block_requests.push_back("DATA|ATS|big.scs|" + std::to_string(i));
  struct Case {
    std::string name;
    std::size_t connections;
    std::size_t streams;
    std::vector<std::string> requests;
    std::size_t bound;  // the most the node may hold for its peers
  };
  // What the well-behaved peer's replies may add beside one hostile connection.
  const std::size_t good_replies = MiB + cached("ATS").size();
  // The hostile peer's own windows take the first 8 MiB of each connection;
  // without bounds the node would hold the rest of every reply.
  const std::vector<Case> cases = {
      {"DATA on one connection", 1, 100, block_requests, per_connection + good_replies},
      {"DATA on ten connections", 10, 40, block_requests, per_node},
      {"LIST on ten connections", 10, 60, {"LIST|ETS2"}, per_node},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.node()->endpoint()->stats();
    kalvreth::testing::UnreadStreamsPlan plan;
    plan.connections = c.connections;
    plan.streams_per_connection = c.streams;
    plan.requests = c.requests;
    auto attack = kalvreth::testing::UnreadStreams::open(
        server.t.runtime, {server_id(), server.node()->endpoint()->local_address()}, plan);
    ASSERT_TRUE(attack.ok()) << attack.error();

    // A well-behaved peer's requests are answered meanwhile.
    auto list = ask_once("LIST|ATS");
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list.value(), cached("ATS"));
    // (A block request queues behind the hostile ones for its permit and
    // its disk read: the limit allows for a loaded machine.)
    auto block =
        server.t.runtime.block_on(runtime::with_timeout(request_once(client, server_id(), "DATA|ATS|big.scs|5"), 60s));
    ASSERT_TRUE(block.ok()) << block.error();
    EXPECT_TRUE(block.value() == block_of(big, 5));

    // The unread streams are given up while the hostile peer stays
    // connected, and what they held goes.
    EXPECT_TRUE(eventually(
        [&] {
          const auto now = server.node()->endpoint()->stats();
          return now.streams_given_up > before.streams_given_up && now.send_buffered == 0;
        },
        30s))
        << "still buffered: " << server.node()->endpoint()->stats().send_buffered;
    EXPECT_LE(server.node()->endpoint()->stats().send_buffered_peak, c.bound);
    attack.value()->close();
    EXPECT_TRUE(eventually([&] { return server.node()->block_read_permits()->available() == 5; }));
  }
}

TEST_F(InventoryServer, OnePeersUnreadRepliesLeaveBlockPermitsToOthers) {
  // A hostile peer's requests all arrive at once and find room; once its
  // connection's share of the send budget is full, the replies that hold
  // permits can only wait. Its streams are given up only after a long stall,
  // so a friend's block that arrives before then shows that the hostile
  // peer could not take every permit.
  const std::string big = random_bytes(12 * MiB, 5);
  write_file(server.ats() / "big.scs", big);
  server.stop();
  NodeOptions options;
  options.tune_endpoint = [](net::EndpointOptions& o) {
    o.connection_send_budget = 4 * MiB;
    o.send_budget = 12 * MiB;
    // Longer than the slowest fill below plus the friend's request.
    o.send_stall_limit = 180s;
  };
  server.start(std::move(options));
  server.refresh_inventory();
  client = client_of(server);

  kalvreth::testing::UnreadStreamsPlan plan;
  plan.connections = 1;
  plan.streams_per_connection = 100;
  plan.requests.clear();
  for (int i = 0; i < 12; ++i) plan.requests.push_back("DATA|ATS|big.scs|" + std::to_string(i));
  const auto before = server.node()->endpoint()->stats();
  auto attack = kalvreth::testing::UnreadStreams::open(
      server.t.runtime, {server_id(), server.node()->endpoint()->local_address()}, plan);
  ASSERT_TRUE(attack.ok()) << attack.error();
  // The hostile connection holds its share before the friend asks: its
  // replies hold all the permits one peer may have, and wait with megabytes
  // in the send buffer that nobody takes. That takes more than its client's
  // 8 MiB receive window sent first, which on a starved machine or a slow
  // network stack (Wine's) may take a minute. (How much of the three waiting
  // replies went out before the window closed depends on how the streams'
  // packets interleaved, so the buffer's figure is not exact.)
  ASSERT_TRUE(eventually(
      [&] {
        return server.node()->block_read_permits()->available() == BLOCK_READ_PERMITS - handlers::BLOCK_READS_PER_PEER &&
               server.node()->endpoint()->stats().send_buffered >= 2 * MiB;
      },
      90s));

  auto block =
      server.t.runtime.block_on(runtime::with_timeout(request_once(client, server_id(), "DATA|ATS|big.scs|7"), 50s));
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_TRUE(block.value() == block_of(big, 7));
  EXPECT_EQ(server.node()->endpoint()->stats().streams_given_up, before.streams_given_up);
  attack.value()->close();
  EXPECT_TRUE(eventually([&] { return server.node()->block_read_permits()->available() == 5; }));
}

// ---- the shield

struct ShieldCase {
  std::string name;
  std::vector<std::string> friends;    // peer_id texts; "{id}" is the client's id
  std::vector<std::string> blacklist;  // the same
  bool friends_only;
  std::optional<LogLine> refusal;  // nullopt: accepted
};

std::vector<std::string> filled(const std::vector<std::string>& ids, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& pattern : ids) {
    std::string s = pattern;
    if (const auto at = s.find("{id}"); at != std::string::npos) s.replace(at, 4, id);
    if (const auto at = s.find("{ID}"); at != std::string::npos) s.replace(at, 4, upper(id));
    out.push_back(s);
  }
  return out;
}

TEST_F(InventoryServer, ShieldMatrix) {
  const std::string other = std::string(64, 'a');
  const std::string blocked = "[SHIELD] Connection BLOCKED (Blacklist): ";
  const std::string rejected = "[SHIELD] Connection REJECTED (Non-friend): ";
  const std::vector<ShieldCase> cases = {
      {"stranger, friends only off", {other}, {}, false, std::nullopt},
      {"stranger, friends only on", {other}, {}, true, LogLine{rejected, "info"}},
      {"nobody is a friend, friends only on", {}, {}, true, LogLine{rejected, "info"}},
      {"friend, friends only on", {other, "{id}"}, {}, true, std::nullopt},
      {"friend, friends only off", {"{id}"}, {}, false, std::nullopt},
      {"padded friend", {"  {id}  "}, {}, true, std::nullopt},
      {"friend padded with tabs and a line break", {"\t{id}\n"}, {}, true, std::nullopt},
      {"upper-case friend", {"{ID}"}, {}, true, LogLine{rejected, "info"}},
      {"blacklisted, friends only off", {}, {"{id}"}, false, LogLine{blocked, "error"}},
      {"blacklisted, friends only on", {}, {"{id}"}, true, LogLine{blocked, "error"}},
      {"in both lists, friends only off", {"{id}"}, {"{id}"}, false, LogLine{blocked, "error"}},
      {"in both lists, friends only on", {"{id}"}, {"{id}"}, true, LogLine{blocked, "error"}},
      {"padded blacklist entry", {"{id}"}, {"  {id}  "}, true, LogLine{blocked, "error"}},
      {"upper-case blacklist entry, friends only off", {}, {"{ID}"}, false, std::nullopt},
      {"upper-case blacklist entry, friend", {"{id}"}, {"{ID}"}, true, std::nullopt},
  };
  const std::string ats = cached("ATS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = server.config();
    config.friends.clear();
    config.blacklist.clear();
    for (const auto& id : filled(c.friends, client_id)) config.friends.push_back({"f", id});
    for (const auto& id : filled(c.blacklist, client_id)) config.blacklist.push_back({"b", id});
    config.friends_only = c.friends_only;
    write_config_file(server, config);
    server.t.recorder.clear();

    auto reply = ask_once("LIST|ATS");
    if (!c.refusal) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(reply.value(), ats);
      EXPECT_EQ(log_lines(server),
                (std::vector<LogLine>{incoming(), info_line("[P2P] LIST request from " + client_id + ": ATS")}));
    } else {
      ASSERT_FALSE(reply.ok()) << "a refused peer's request ended normally";
      EXPECT_NE(reply.error(), runtime::timeout_message(10s)) << "the connection stayed open";
      const LogLine line{c.refusal->first + client_id, c.refusal->second};
      EXPECT_TRUE(server.t.recorder.wait_for_log(line.first, 5s));
      EXPECT_EQ(log_lines(server), std::vector<LogLine>{line});
    }
  }
}

TEST_F(InventoryServer, AnOpenConnectionIsCheckedAgainAtEveryRequest) {
  struct Case {
    std::string name;
    bool friends_only;
    std::function<void(config_manager::Config&)> refuse;
  };
  const std::vector<Case> cases = {
      {"blacklisted meanwhile", false,
       [this](config_manager::Config& c) {
         c.blacklist.push_back({"b", client_id});
       }},
      {"no longer a friend while friends only", true, [](config_manager::Config& c) { c.friends.clear(); }},
      {"friends only switched on", false,
       [](config_manager::Config& c) {
         c.friends.clear();
         c.friends_only = true;
       }},
  };
  const std::string ats = cached("ATS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = server.config();
    allowed.friends = {{"f", client_id}};
    allowed.blacklist.clear();
    allowed.friends_only = c.friends_only;
    write_config_file(server, allowed);

    auto connection = connect();
    ASSERT_TRUE(connection.ok()) << connection.error();
    auto first = ask(connection.value(), "LIST|ATS");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), ats);
    const auto lines_before = log_lines(server);

    auto refused = allowed;
    c.refuse(refused);
    write_config_file(server, refused);
    for (const std::string request : {"LIST|ATS", "DATA|ATS|x.scs|0", "INFO|ATS|x.scs"}) {
      auto reply = ask(connection.value(), request);
      EXPECT_TRUE(!reply.ok() || reply->empty()) << request << " answered with " << reply->size() << " bytes";
    }
    // Refused silently: not even the request lines.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log_lines(server), lines_before);

    // The same connection is served again once the peer is allowed again.
    write_config_file(server, allowed);
    auto again = ask(connection.value(), "LIST|ATS");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), ats);
  }
}

TEST(ShieldVerdicts, CompareTrimmedIdsExactly) {
  config_manager::Config c;
  c.friends = {{"a", " 01ab "}};
  c.blacklist = {{"b", "\tff00\n"}};
  c.friends_only = true;
  using handlers::ShieldVerdict;
  EXPECT_EQ(handlers::check_shield(c, "01ab"), ShieldVerdict::accepted);
  EXPECT_EQ(handlers::check_shield(c, "01AB"), ShieldVerdict::not_a_friend);
  EXPECT_EQ(handlers::check_shield(c, "01a"), ShieldVerdict::not_a_friend);
  EXPECT_EQ(handlers::check_shield(c, "ff00"), ShieldVerdict::blacklisted);
  c.friends_only = false;
  EXPECT_EQ(handlers::check_shield(c, "01AB"), ShieldVerdict::accepted);
  EXPECT_EQ(handlers::check_shield(c, "ff00"), ShieldVerdict::blacklisted);
  c.friends.push_back({"both", "ff00"});
  EXPECT_EQ(handlers::check_shield(c, "ff00"), ShieldVerdict::blacklisted);
}

}  // namespace
}  // namespace kalvreth::p2p
