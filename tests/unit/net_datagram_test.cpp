// DATAGRAM frames between real endpoints on the loopback address: payloads
// arrive intact from the authenticated peer only, oversize ones are refused,
// and what may wait to go out on one connection is bounded.
#include <gtest/gtest.h>

#include <mutex>

#include "net/endpoint_core.hpp"
#include "net/endpoint_limits.hpp"
#include "net_test_util.hpp"

namespace kalvreth::net {
namespace {

using namespace testing;  // the net test helpers

constexpr const char* kDgram = "test/datagram";

struct Received {
  std::mutex mu;
  std::vector<std::string> payloads;
  void add(std::span<const std::uint8_t> d) {
    std::lock_guard g(mu);
    payloads.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
  }
  std::size_t size() {
    std::lock_guard g(mu);
    return payloads.size();
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return payloads;
  }
};

// The server's side: every datagram comes back reversed, so that an echo
// cannot be mistaken for the client's own bytes. With `burst`, each one is
// answered by that many copies sent at once from the I/O thread.
struct Echo {
  std::atomic<std::size_t> burst{1};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> refused{0};
  std::mutex mu;
  std::vector<Connection> held;  // keeps the server's side open
};

Task<void> serve(Echo* echo, Connection c) {
  Connection self = c;
  c.on_datagram([echo, self](std::span<const std::uint8_t> d) mutable {
    std::vector<std::uint8_t> back(d.rbegin(), d.rend());
    for (std::size_t i = 0; i < echo->burst.load(); ++i) {
      if (self.send_datagram(back)) {
        ++echo->accepted;
      } else {
        ++echo->refused;
      }
    }
  });
  {
    std::lock_guard g(echo->mu);
    echo->held.push_back(c);
  }
  co_await c.closed();
  std::lock_guard g(echo->mu);
  echo->held.clear();
}

class Datagrams : public ::testing::Test {
 protected:
  Echo echo;
  runtime::Runtime rt{2, 1};
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;

  void SetUp() override {
    server = bind_or_die(loopback_options());
    Router r;
    r.accept(kDgram, [this](Connection c) { return serve(&echo, std::move(c)); });
    r.start(server, rt.executor());
    client = bind_or_die(loopback_options());
    client->address_book().add_manual(server->node_id(), server->local_address());
  }
  void TearDown() override {
    client->close();
    server->close();
    rt.stop();
  }

  Connection connect() {
    auto c = rt.block_on(client->connect(server->node_id(), kDgram));
    if (!c.ok()) throw std::runtime_error(c.error());
    return c.value();
  }
};

std::vector<std::uint8_t> payload_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  return p;
}

TEST_F(Datagrams, PayloadsOfEverySizeUpToTheRelayedPacketArriveIntact) {
  Connection c = connect();
  Received got;
  c.on_datagram([&got](std::span<const std::uint8_t> d) { got.add(d); });
  // The room is known once the handshake's packets went out; a relayed
  // packet with its id must fit on a 1500-byte link.
  ASSERT_TRUE(eventually([&] { return c.max_datagram_size() >= 1232; }, 5s)) << c.max_datagram_size();
  const std::vector<std::size_t> sizes = {1, 2, 100, 1200, 1232};
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto p = payload_of(sizes[i], static_cast<std::uint8_t>(i));
    ASSERT_TRUE(c.send_datagram(p)) << sizes[i];
    expected.emplace_back(p.rbegin(), p.rend());
    // One at a time: datagrams are not retransmitted, and loopback keeps
    // order, so each one's echo is awaited before the next goes.
    ASSERT_TRUE(eventually([&] { return got.size() == i + 1; }, 5s)) << "size " << sizes[i];
  }
  EXPECT_EQ(got.all(), expected);
}

TEST_F(Datagrams, APayloadLargerThanThePeerTakesIsRefusedAtOnce) {
  Connection c = connect();
  ASSERT_TRUE(eventually([&] { return c.max_datagram_size() > 0; }, 5s));
  const std::size_t room = c.max_datagram_size();
  EXPECT_LE(room, detail::kMaxDatagramFrame);
  EXPECT_FALSE(c.send_datagram(payload_of(room + 1, 1)));
  EXPECT_FALSE(c.send_datagram(payload_of(60'000, 1)));
  EXPECT_FALSE(c.send_datagram({}));
  // The connection carries on.
  Received got;
  c.on_datagram([&got](std::span<const std::uint8_t> d) { got.add(d); });
  ASSERT_TRUE(c.send_datagram(payload_of(room, 2)));
  EXPECT_TRUE(eventually([&] { return got.size() == 1; }, 5s));
}

TEST_F(Datagrams, WhatWaitsToGoOutOnOneConnectionIsBounded) {
  Connection c = connect();
  Received got;
  c.on_datagram([&got](std::span<const std::uint8_t> d) { got.add(d); });
  ASSERT_TRUE(eventually([&] { return c.max_datagram_size() >= 1000; }, 5s));
  // A handler that answers one datagram with thousands at once, on the I/O
  // thread, cannot make the connection hold them all.
  echo.burst = 5000;
  ASSERT_TRUE(c.send_datagram(payload_of(1000, 3)));
  ASSERT_TRUE(eventually([&] { return echo.accepted + echo.refused == 5000; }, 5s));
  EXPECT_LE(echo.accepted.load(), detail::kMaxQueuedDatagrams);
  EXPECT_GT(echo.refused.load(), 0u);
  EXPECT_TRUE(eventually([&] { return got.size() > 0; }, 5s));
  EXPECT_LE(got.size(), echo.accepted.load());
}

TEST_F(Datagrams, AConnectionWithoutAHandlerDropsThemAndLivesOn) {
  Connection c = connect();
  ASSERT_TRUE(eventually([&] { return c.max_datagram_size() > 0; }, 5s));
  // No handler on our side yet: the echoes are lost, nothing breaks.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(c.send_datagram(payload_of(500, 4)));
  std::this_thread::sleep_for(200ms);
  Received got;
  c.on_datagram([&got](std::span<const std::uint8_t> d) { got.add(d); });
  ASSERT_TRUE(c.send_datagram(payload_of(10, 5)));
  ASSERT_TRUE(eventually([&] { return got.size() == 1; }, 5s));
  EXPECT_TRUE(c.is_open());
}

}  // namespace
}  // namespace kalvreth::net
