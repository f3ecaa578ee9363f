// Streams and connections under edge cases and faults: read limits, single
// reads, reset and stop seen from both sides, cancelled waits that leave the
// stream usable, stream limits, flow control against a peer that does not
// read, the send budgets against a peer that never reads its replies, idle
// and dropped connections, garbage, replayed and truncated datagrams, and a
// peer that vanishes mid-stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "net_test_util.hpp"
#include "support/hostile_peer.hpp"

namespace kalvreth::net {
namespace {

using namespace testing;  // the net test helpers
using ::testing::HasSubstr;

constexpr const char* kProto = "test/streams";

// What the server side of a test does with each connection, chosen per test.
struct Script {
  std::function<Task<void>(Connection)> on_connection;
};

Task<void> run_script(Script* script, Connection c) {
  co_await script->on_connection(std::move(c));
}

// What the server side of a test noticed.
struct Observed {
  std::mutex mu;
  std::vector<std::string> notes;
  void add(std::string n) {
    std::lock_guard g(mu);
    notes.push_back(std::move(n));
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return notes;
  }
};

class Streams : public ::testing::Test {
 protected:
  // Declared before the runtime: the server's tasks may still use them
  // while the runtime winds down.
  Script script;
  Observed seen;
  std::vector<Stream> held;
  std::mutex held_mu;
  runtime::Runtime rt{2, 1};
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;

  void start(EndpointOptions server_options = loopback_options(), EndpointOptions client_options = loopback_options()) {
    server = bind_or_die(std::move(server_options));
    Router r;
    r.accept(kProto, [this](Connection c) { return run_script(&script, std::move(c)); });
    r.start(server, rt.executor());
    client = bind_or_die(std::move(client_options));
    client->address_book().add_manual(server->node_id(), server->local_address());
  }

  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }

  Connection connect() {
    auto c = run(client->connect(server->node_id(), kProto));
    if (!c.ok()) throw std::runtime_error(c.error());
    return c.value();
  }
};

// Server side: sends `payload` on every stream the client opens, then ends it.
Task<void> send_payload(std::string payload, Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  (void)co_await s->write_all(payload);
  (void)co_await s->finish();
  (void)co_await s->stopped();
  (void)co_await c.closed();
}

Task<Result<std::string>> read_reply(Connection c, std::size_t limit) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  (void)co_await s->write_all("go");
  (void)co_await s->finish();
  auto r = co_await s->read_to_end(limit);
  co_return r;
}

TEST_F(Streams, ReadToEndEnforcesItsLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool ok;
  };
  const Case cases[] = {{0, 0, true},
                        {1, 0, false},
                        {1000, 1000, true},
                        {1001, 1000, false},
                        {3 << 20, 3 << 20, true},
                        {(3 << 20) + 1, 3 << 20, false}};
  for (const auto& c : cases) {
    start();
    const std::string payload(c.size, 'p');
    script.on_connection = [payload](Connection conn) { return send_payload(payload, std::move(conn)); };
    auto r = run(runtime::with_timeout(read_reply(connect(), c.limit), 20s));
    ASSERT_EQ(r.ok(), c.ok) << c.size << "/" << c.limit << " " << (r.ok() ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r.value(), payload);
    } else {
      EXPECT_EQ(r.error(), "stream is longer than " + std::to_string(c.limit) + " bytes");
    }
  }
}

// Server side: every stream gets one read, a 1 MiB reply and the end, and is
// dropped at once (its receiving side stopped before the client's end
// arrives), as the inventory server answers requests.
Task<void> answer_and_drop(Stream s) {
  auto request = co_await s.read(1024);
  if (!request.ok()) co_return;
  const std::string reply(1 << 20, 'r');
  const auto written = co_await s.write_all(reply);
  if (!written.ok()) co_return;
  (void)co_await s.finish();
}

Task<void> answer_every_stream(Connection c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s.ok()) co_return;
    asio::co_spawn(ex, answer_and_drop(std::move(s).value()), asio::detached);
  }
}

// Asks `count` times, reading each reply only after its stream has had time
// to close in the QUIC layer; returns how many bytes arrived.
Task<Result<std::size_t>> read_late_many_times(Connection c, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    auto s = co_await c.open_bi();
    if (!s.ok()) co_return Error{s.error()};
    (void)co_await s->write_all("DATA");
    (void)co_await s->finish();
    co_await runtime::sleep_for(30ms);
    auto r = co_await s->read_to_end(2 << 20);
    if (!r.ok()) co_return Error{"reply " + std::to_string(i) + ": " + r.error()};
    total += r->size();
  }
  co_return total;
}

TEST_F(Streams, RepliesReadAfterTheirStreamClosedGiveTheirCreditBack) {
  // Far more than the connection's largest window: credit that a closed
  // stream's late read failed to return would stall the transfer.
  start();
  script.on_connection = [](Connection conn) { return answer_every_stream(std::move(conn)); };
  constexpr int kReplies = 48;
  auto r = run(runtime::with_timeout(read_late_many_times(connect(), kReplies), 60s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), std::size_t{kReplies} << 20);
}

Task<Result<std::vector<std::string>>> read_in_small_steps(Connection c) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  (void)co_await s->finish();
  std::vector<std::string> pieces;
  for (;;) {
    auto r = co_await s->read(5);
    if (!r.ok()) co_return Error{r.error()};
    if (!r.value()) break;
    pieces.push_back(*r.value());
  }
  co_return pieces;
}

TEST_F(Streams, OneReadGivesAtMostNBytesThenTheEnd) {
  start();
  script.on_connection = [](Connection conn) { return send_payload("hello world", std::move(conn)); };
  auto pieces = run(read_in_small_steps(connect()));
  ASSERT_TRUE(pieces.ok()) << pieces.error();
  std::string joined;
  for (const auto& p : pieces.value()) {
    EXPECT_LE(p.size(), 5u);
    EXPECT_FALSE(p.empty());
    joined += p;
  }
  EXPECT_EQ(joined, "hello world");
}

Task<Result<std::string>> read_once(Connection c) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  (void)co_await s->write_all("go");
  (void)co_await s->finish();
  auto piece = co_await s->read(1024);
  if (!piece.ok()) co_return Error{piece.error()};
  if (!piece.value()) co_return Error{"end of stream"};
  co_return std::move(*piece.value());
}

TEST_F(Streams, AShortReadKeepsNoMoreRoomThanItNeeds) {
  // Received bytes wait in 64 KiB chunks; what a read hands out for a short
  // message must not keep that room, or every request a server holds on to
  // costs it 64 KiB (thousands of waiting requests cost a hundred MiB).
  start();
  script.on_connection = [](Connection conn) { return send_payload("hello world", std::move(conn)); };
  auto piece = run(read_once(connect()));
  ASSERT_TRUE(piece.ok()) << piece.error();
  EXPECT_EQ(piece.value(), "hello world");
  EXPECT_LT(piece->capacity(), std::size_t{4096});
}

Task<void> reset_after_hello(Observed* seen, Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  (void)co_await s->write_all("hello");
  co_await runtime::sleep_for(50ms);
  s->reset(7);
  // The client stops our receiving side: our own write then fails.
  auto r = co_await s->read_to_end(1 << 20);
  seen->add(r.ok() ? "read ok" : r.error());
  (void)co_await c.closed();
}

Task<Result<std::string>> read_until_reset(Connection c) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  (void)co_await s->write_all("x");
  auto all = co_await s->read_to_end(1 << 20);
  co_return all.ok() ? Result<std::string>(Error{"no reset"}) : Result<std::string>(Error{all.error()});
}

TEST_F(Streams, ResetReachesTheReader) {
  start();
  script.on_connection = [this](Connection conn) { return reset_after_hello(&seen, std::move(conn)); };
  auto r = run(runtime::with_timeout(read_until_reset(connect()), 10s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream reset by peer (code 7)");
}

Task<void> stop_reading(Observed* seen, Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  (void)co_await s->read(10);
  s->stop(9);
  seen->add("stopped");
  (void)co_await c.closed();
}

Task<Result<std::pair<std::string, SendOutcome>>> write_until_stopped(Connection c) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  const std::string chunk(256 << 10, 'w');
  std::string error;
  for (int i = 0; i < 400 && error.empty(); ++i) {
    auto w = co_await s->write_all(chunk);
    if (!w.ok()) error = w.error();
  }
  auto outcome = co_await s->stopped();
  if (!outcome.ok()) co_return Error{outcome.error()};
  co_return std::make_pair(error, outcome.value());
}

TEST_F(Streams, StopReachesTheWriter) {
  start();
  script.on_connection = [this](Connection conn) { return stop_reading(&seen, std::move(conn)); };
  auto r = run(runtime::with_timeout(write_until_stopped(connect()), 20s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->first, "stream stopped by peer");
  EXPECT_EQ(r->second, SendOutcome::stopped);
}

Task<void> reply_later(std::string text, Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  auto go = co_await s->read(100);  // the client's signal
  (void)co_await s->write_all(text);
  (void)co_await s->finish();
  (void)co_await s->stopped();
  (void)co_await c.closed();
}

Task<Result<std::string>> cancel_then_read(Connection c) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  // Nothing arrives yet: the wait is cancelled by the time limit.
  auto early = co_await runtime::with_timeout(s->read(100), 100ms);
  if (early.ok()) co_return Error{"read returned before anything was sent"};
  auto accept_early = co_await runtime::with_timeout(c.accept_bi(), 50ms);
  if (accept_early.ok()) co_return Error{"accept returned without a stream"};
  (void)co_await s->write_all("go");
  auto all = co_await s->read_to_end(1 << 20);
  co_return all;
}

TEST_F(Streams, CancelledWaitsLeaveTheStreamUsable) {
  start();
  script.on_connection = [](Connection conn) { return reply_later("late reply", std::move(conn)); };
  auto r = run(runtime::with_timeout(cancel_then_read(connect()), 10s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "late reply");
}

// Server: sends half, waits for the client's nudge, sends the rest.
Task<void> two_halves(Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  (void)co_await s->write_all(std::string(100000, 'a'));
  auto nudge = co_await s->read(10);
  (void)co_await s->write_all(std::string(100000, 'b'));
  (void)co_await s->finish();
  (void)co_await s->stopped();
  (void)co_await c.closed();
}

Task<Result<std::string>> cancelled_read_to_end_keeps_data(Connection c) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  auto first = co_await runtime::with_timeout(s->read_to_end(1 << 20), 300ms);
  if (first.ok()) co_return Error{"read_to_end ended early"};
  (void)co_await s->write_all("more");
  auto all = co_await s->read_to_end(1 << 20);
  co_return all;
}

TEST_F(Streams, CancelledReadToEndGivesItsDataBack) {
  start();
  script.on_connection = [](Connection conn) { return two_halves(std::move(conn)); };
  auto r = run(runtime::with_timeout(cancelled_read_to_end_keeps_data(connect()), 10s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), std::string(100000, 'a') + std::string(100000, 'b'));
}

// Server: accepts streams and holds them without reading or answering.
Task<void> hoard_streams(std::vector<Stream>* held, std::mutex* mu, Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s.ok()) co_return;
    std::lock_guard g(*mu);
    held->push_back(std::move(s).value());
  }
}

Task<Result<int>> open_until_blocked(Connection c, std::vector<Stream>* mine) {
  for (int i = 0; i < 500; ++i) {
    auto s = co_await runtime::with_timeout(c.open_bi(), 300ms);
    if (!s.ok()) co_return i;
    (void)co_await s->write_all("x");  // the peer learns of a stream when data arrives
    mine->push_back(std::move(s).value());
  }
  co_return 500;
}

Task<Status> open_one_more(Connection c) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  co_return ok_status();
}

TEST_F(Streams, PeerStreamLimitHoldsBackNewStreamsUntilOldOnesEnd) {
  start();
  script.on_connection = [this](Connection conn) { return hoard_streams(&held, &held_mu, std::move(conn)); };
  auto conn = connect();
  std::vector<Stream> mine;
  auto opened = run(open_until_blocked(conn, &mine));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), 100);
  // Ending streams on both sides makes room again.
  for (auto& s : mine) s.reset(0);
  mine.clear();
  {
    std::lock_guard g(held_mu);
    held.clear();
  }
  auto more = run(runtime::with_timeout(open_one_more(conn), 5s));
  EXPECT_TRUE(more.ok()) << more.error();
}

Task<Result<std::string>> write_to_non_reader(Connection c) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  const std::string big(32 << 20, 'f');
  auto w = co_await runtime::with_timeout(s->write_all(big), 1s);
  if (w.ok()) co_return Error{"32 MiB were accepted by a peer that reads nothing"};
  // The connection itself is still fine: another stream gets through.
  auto s2 = co_await c.open_bi();
  if (!s2.ok()) co_return Error{s2.error()};
  (void)co_await s2->write_all("second");
  co_return w.error();
}

TEST_F(Streams, FlowControlHoldsBackAWriterWhoseReaderReadsNothing) {
  start();
  script.on_connection = [this](Connection conn) { return hoard_streams(&held, &held_mu, std::move(conn)); };
  auto r = run(runtime::with_timeout(write_to_non_reader(connect()), 20s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "Timed out after 1 s");
  // What the stalled writer could push is bounded by the stream window.
  EXPECT_LT(server->stats().bytes_received, 12u << 20);
}

// Server side: every stream gets one read and a reply of `size` bytes.
Task<void> answer_with(std::size_t size, Stream s) {
  auto request = co_await s.read(1024);
  if (!request.ok()) co_return;
  const std::string reply(size, 'u');
  if (!(co_await s.write_all(reply)).ok()) co_return;
  (void)co_await s.finish();
}

Task<void> answer_all_with(std::size_t size, Connection c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s.ok()) co_return;
    asio::co_spawn(ex, answer_with(size, std::move(s).value()), asio::detached);
  }
}

TEST_F(Streams, RepliesThatAreNeverReadStayWithinTheSendBudgets) {
  constexpr std::size_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::size_t connections;
    std::size_t streams;
    std::size_t reply;
    std::size_t bound;  // what the server may hold at most (the reading client's reply included)
  };
  const std::size_t per_connection = 3 * MiB;
  const std::size_t per_endpoint = 8 * MiB;
  // The hostile client's own windows take the first 8 MiB of each
  // connection; everything beyond stays with the server unless it is bounded.
  const Case cases[] = {
      {"one connection, 1 MiB replies", 1, 40, MiB, per_connection + MiB},
      {"eight connections, 1 MiB replies", 8, 20, MiB, per_endpoint},
      {"eight connections, small replies", 8, 100, 200 << 10, per_endpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = loopback_options();
    o.connection_send_budget = per_connection;
    o.send_budget = per_endpoint;
    o.send_stall_limit = 1s;
    start(std::move(o));
    const std::size_t reply = c.reply;
    script.on_connection = [reply](Connection conn) { return answer_all_with(reply, std::move(conn)); };

    kalvreth::testing::UnreadStreamsPlan plan;
    plan.alpn = kProto;
    plan.connections = c.connections;
    plan.streams_per_connection = c.streams;
    plan.requests = {"go"};
    auto attack =
        kalvreth::testing::UnreadStreams::open(rt, {server->node_id(), server->local_address()}, std::move(plan));
    ASSERT_TRUE(attack.ok()) << attack.error();
    ASSERT_EQ(attack.value()->streams(), c.connections * c.streams);

    // A client that reads is served in full meanwhile.
    auto good = run(runtime::with_timeout(read_reply(connect(), 2 * MiB), 30s));
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(good->size(), reply);

    // The streams whose peer takes nothing are given up and their bytes go,
    // while the hostile peer is still connected.
    EXPECT_TRUE(eventually(
        [&] {
          const auto st = server->stats();
          return st.streams_given_up > 0 && st.send_buffered == 0;
        },
        20s))
        << "still buffered: " << server->stats().send_buffered;
    const auto stats = server->stats();
    EXPECT_LE(stats.send_buffered_peak, c.bound);
    const auto outcomes = attack.value()->read_outcomes(3s);
    EXPECT_GT(outcomes.reset, 0u);
    EXPECT_EQ(outcomes.complete + outcomes.reset, attack.value()->streams());
  }
}

Task<std::string> wait_closed(Connection c, Observed* seen) {
  auto why = co_await c.closed();
  seen->add(why);
  co_return why;
}

TEST_F(Streams, IdleConnectionClosesOnBothSides) {
  auto server_options = loopback_options();
  server_options.idle_timeout = 400ms;
  auto client_options = loopback_options();
  client_options.idle_timeout = 400ms;
  start(std::move(server_options), std::move(client_options));
  script.on_connection = [this](Connection conn) {
    return
        [](Connection c, Observed* s) -> Task<void> { co_await wait_closed(std::move(c), s); }(std::move(conn), &seen);
  };
  auto conn = connect();
  auto why = run(runtime::with_timeout(
      [](Connection c) -> Task<Result<std::string>> {
        std::string reason = co_await c.closed();
        co_return reason;
      }(conn),
      10s));
  ASSERT_TRUE(why.ok()) << why.error();
  EXPECT_EQ(why.value(), "connection timed out");
  for (int i = 0; i < 100 && seen.all().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(seen.all().size(), 1u);
  EXPECT_EQ(seen.all()[0], "connection timed out");
}

Task<void> accept_until_closed(Observed* seen, Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s.ok()) {
      seen->add(s.error());
      co_return;
    }
  }
}

TEST_F(Streams, DroppingTheLastHandleClosesTheConnectionForThePeer) {
  start();
  script.on_connection = [this](Connection conn) { return accept_until_closed(&seen, std::move(conn)); };
  { auto conn = connect(); }
  for (int i = 0; i < 250 && seen.all().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(seen.all().size(), 1u);
  EXPECT_EQ(seen.all()[0], "connection closed by peer");
}

TEST_F(Streams, GarbageDatagramsAreSurvived) {
  start();
  script.on_connection = [](Connection conn) { return echo_connection(std::move(conn)); };
  asio::io_context io;
  asio::ip::udp::socket raw(io, {kLoopback, 0});
  std::mt19937 gen(5);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t size = 1 + gen() % 1500;
    std::string d(size, '\0');
    for (auto& ch : d) ch = static_cast<char>(gen());
    if (i % 3 == 0 && size >= 7) {
      // Looks like a QUIC v1 Initial: long header, version 1, plausible ids.
      d[0] = static_cast<char>(0xC0 | (gen() & 0x0F));
      d[1] = d[2] = d[3] = 0;
      d[4] = 1;
      d[5] = static_cast<char>(8 + gen() % 13);
    }
    raw.send_to(asio::buffer(d), server->local_address());
  }
  auto back = run(runtime::with_timeout(echo_once(client, server->node_id(), kProto, "still here"), 10s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), "still here");
}

TEST_F(Streams, ReplayedAndTruncatedPacketsAreSurvived) {
  start();
  script.on_connection = [](Connection conn) { return echo_connection(std::move(conn)); };
  // Every client datagram arrives cut short first, then three times whole.
  Relay relay(server->local_address(), [](const std::string& d) {
    return std::vector<std::string>{d.substr(0, d.size() / 2), d, d, d};
  });
  auto via_relay = bind_or_die(loopback_options());
  via_relay->address_book().add_manual(server->node_id(), relay.address());
  const std::string payload(300000, 'r');
  auto back = run(runtime::with_timeout(echo_once(via_relay, server->node_id(), kProto, payload), 20s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), payload);
}

Task<void> stream_forever(Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  const std::string chunk(64 << 10, 'v');
  for (;;) {
    if (!(co_await s->write_all(chunk)).ok()) co_return;
  }
}

Task<Result<std::size_t>> read_until_failure(Connection c, Relay* relay) {
  auto s = co_await c.open_bi();
  if (!s.ok()) co_return Error{s.error()};
  (void)co_await s->write_all("start");
  std::size_t got = 0;
  for (;;) {
    auto r = co_await s->read(1 << 20);
    if (!r.ok()) co_return Error{r.error()};
    if (!r.value()) co_return got;
    got += r.value()->size();
    if (got > (1 << 20)) relay->cut();  // the server vanishes mid-stream
  }
}

TEST_F(Streams, VanishedPeerMidStreamFailsTheRead) {
  auto server_options = loopback_options();
  server_options.idle_timeout = 1s;
  start(std::move(server_options));
  script.on_connection = [](Connection conn) { return stream_forever(std::move(conn)); };
  Relay relay(server->local_address());
  auto options = loopback_options();
  options.idle_timeout = 1s;
  auto via_relay = bind_or_die(std::move(options));
  via_relay->address_book().add_manual(server->node_id(), relay.address());
  auto conn = run(via_relay->connect(server->node_id(), kProto));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto r = run(runtime::with_timeout(read_until_failure(conn.value(), &relay), 20s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "connection timed out");
}

}  // namespace
}  // namespace kalvreth::net
