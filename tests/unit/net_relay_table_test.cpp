// The relay's rules without sockets: forwarding between registered clients
// with the source id in place of the destination, drops by reason, each
// sender's rate cut at its own bucket, the client limit, replacement by a
// newer registration, calls with their per-minute bound, and idleness.
#include <gtest/gtest.h>

#include "net/relay_table.hpp"

namespace kalvreth::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = RelayTable::Clock;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;

NodeId id_of(std::uint8_t n) {
  std::array<std::uint8_t, relay::kIdSize> b{};
  b.fill(n);
  return NodeId(b);
}

udp::endpoint addr(const char* ip, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(ip), port);
}

// A client's connection that records what the relay gave it.
class FakeLink final : public RelayLink {
 public:
  bool send_datagram(std::span<const std::uint8_t> d) override {
    if (!takes_datagrams) return false;
    datagrams.emplace_back(d.begin(), d.end());
    return true;
  }
  bool post(std::string message) override {
    if (messages.size() >= queue_limit) return false;
    relay::MessageReader reader;
    reader.feed(message);
    auto m = reader.next();
    EXPECT_TRUE(m.ok() && m->has_value()) << "the relay posted a malformed message";
    if (m.ok() && m->has_value()) messages.push_back(std::move(**m));
    return true;
  }
  void close(const std::string& reason) override { closed = reason; }

  bool takes_datagrams = true;
  std::size_t queue_limit = 100;
  std::vector<Bytes> datagrams;
  std::vector<relay::Message> messages;
  std::optional<std::string> closed;
};

Bytes framed(const NodeId& dest, std::size_t packet_size, std::uint8_t fill = 0xAB) {
  return relay::frame_packet(dest, Bytes(packet_size, fill));
}

class Table : public ::testing::Test {
 protected:
  Clock::time_point t0 = Clock::now();

  RelayServerOptions options() {
    RelayServerOptions o;
    o.rate_bytes_per_second = 100'000;
    o.burst_bytes = 10'000;
    o.max_clients = 4;
    o.calls_per_minute = 6;
    o.idle_timeout = 10s;
    return o;
  }

  struct Client {
    NodeId id;
    std::shared_ptr<FakeLink> link;
    std::uint64_t ticket;
  };
  Client join(RelayTable& table, std::uint8_t n, Clock::time_point at, const char* ip = "198.51.100.1") {
    auto link = std::make_shared<FakeLink>();
    auto ticket = table.add(id_of(n), addr(ip, 40000 + n), link, at);
    EXPECT_TRUE(ticket) << "client " << int(n) << " was not registered";
    return {id_of(n), link, ticket.value_or(0)};
  }
};

TEST_F(Table, ForwardsWithTheSourceIdInPlaceOfTheDestination) {
  RelayTable table(options());
  auto a = join(table, 1, t0);
  auto b = join(table, 2, t0);
  Bytes packet = {0xC3, 0, 0, 0, 1, 9, 8, 7};
  table.forward(a.id, a.ticket, relay::frame_packet(b.id, packet), t0);
  ASSERT_EQ(b.link->datagrams.size(), 1u);
  EXPECT_EQ(b.link->datagrams[0], relay::frame_packet(a.id, packet));
  EXPECT_TRUE(a.link->datagrams.empty());
  const auto s = table.stats();
  EXPECT_EQ(s.forwarded, 1u);
  EXPECT_EQ(s.forwarded_bytes, relay::kIdSize + packet.size());
  EXPECT_EQ(s.registered, 2u);
}

TEST_F(Table, DatagramsAreDroppedByReason) {
  struct Case {
    const char* what;
    Bytes datagram;  // sent by A; B is registered, id 9 is not
    bool b_takes;
    std::uint64_t RelayStats::*counter;
  };
  const Case cases[] = {
      {"largest packet", framed(id_of(2), relay::kMaxInnerPacket), true, &RelayStats::forwarded},
      {"over the largest packet", framed(id_of(2), relay::kMaxInnerPacket + 1), true, &RelayStats::dropped_oversize},
      {"id without packet", framed(id_of(2), 0), true, &RelayStats::dropped_malformed},
      {"half an id", Bytes(16, 2), true, &RelayStats::dropped_malformed},
      {"unregistered destination", framed(id_of(9), 100), true, &RelayStats::dropped_unregistered},
      {"destination's queue full", framed(id_of(2), 100), false, &RelayStats::dropped_unsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayTable table(options());
    auto a = join(table, 1, t0);
    auto b = join(table, 2, t0);
    b.link->takes_datagrams = c.b_takes;
    table.forward(a.id, a.ticket, c.datagram, t0);
    const auto s = table.stats();
    EXPECT_EQ(s.*c.counter, 1u);
    const std::uint64_t all = s.forwarded + s.dropped_oversize + s.dropped_malformed + s.dropped_unregistered +
                              s.dropped_unsent + s.dropped_over_rate;
    EXPECT_EQ(all, 1u) << "counted under more than one reason";
    EXPECT_EQ(b.link->datagrams.size(), c.counter == &RelayStats::forwarded ? 1u : 0u);
  }
}

// A flood towards ids that are not here gets few answers: the relay must
// not turn it into a flood of control messages.
TEST_F(Table, AnswersToUnregisteredIdsAreRateLimited) {
  RelayTable table(options());
  auto a = join(table, 1, t0);
  for (int i = 0; i < 50; ++i) table.forward(a.id, a.ticket, framed(id_of(9), 10), t0);
  EXPECT_EQ(table.stats().dropped_unregistered, 50u);
  ASSERT_EQ(a.link->messages.size(), 3u);
  const auto* notice = std::get_if<relay::CallFailed>(&a.link->messages[0]);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->target, id_of(9));
  EXPECT_EQ(notice->reason, "not registered");

  for (int i = 0; i < 50; ++i) table.forward(a.id, a.ticket, framed(id_of(9), 10), t0 + 1s);
  EXPECT_EQ(a.link->messages.size(), 4u);  // one more a second
  EXPECT_EQ(table.stats().unregistered_notices, 4u);
}

// A sends far over its rate to B; C's traffic to D in the same moments is
// untouched, and A's allowance comes back with time, not before.
TEST_F(Table, EachSenderIsCutAtItsOwnBucket) {
  RelayTable table(options());  // 100 000 B/s, burst 10 000
  auto a = join(table, 1, t0);
  auto b = join(table, 2, t0);
  auto c = join(table, 3, t0);
  auto d = join(table, 4, t0);
  const Bytes big = framed(b.id, 1000 - relay::kIdSize);  // 1000 bytes on the wire
  const Bytes other = framed(d.id, 1000 - relay::kIdSize);
  for (int i = 0; i < 100; ++i) {
    table.forward(a.id, a.ticket, big, t0);
    if (i % 10 == 0) table.forward(c.id, c.ticket, other, t0);
  }
  EXPECT_EQ(b.link->datagrams.size(), 10u);  // the burst, and nothing over it
  EXPECT_EQ(d.link->datagrams.size(), 10u);
  EXPECT_EQ(table.stats().dropped_over_rate, 90u);

  // 50 ms later A has earned 5000 bytes: five more datagrams, also when it
  // registers afresh (reconnecting refills nothing).
  auto a2 = join(table, 1, t0 + 50ms);
  for (int i = 0; i < 20; ++i) table.forward(a2.id, a2.ticket, big, t0 + 50ms);
  EXPECT_EQ(b.link->datagrams.size(), 15u);
  // A long pause refills no more than the burst.
  for (int i = 0; i < 20; ++i) table.forward(a2.id, a2.ticket, big, t0 + 1h);
  EXPECT_EQ(b.link->datagrams.size(), 25u);
}

TEST_F(Table, TheClientLimitHoldsButAnIdMayReplaceItself) {
  RelayTable table(options());  // 4 clients
  std::vector<Client> clients;
  for (std::uint8_t n = 1; n <= 4; ++n) clients.push_back(join(table, n, t0));
  auto fifth = std::make_shared<FakeLink>();
  EXPECT_FALSE(table.add(id_of(5), addr("10.0.0.5", 5), fifth, t0));
  EXPECT_EQ(table.stats().registered, 4u);

  // The same id again, from elsewhere: the newer one takes over.
  auto again = join(table, 2, t0 + 1s, "203.0.113.2");
  EXPECT_EQ(table.stats().registered, 4u);
  EXPECT_EQ(table.stats().replaced, 1u);
  ASSERT_TRUE(clients[1].link->closed);
  EXPECT_FALSE(again.link->closed);

  // Traffic now reaches the newer link; the older one's is refused, and its
  // end does not remove its successor.
  table.forward(clients[0].id, clients[0].ticket, framed(id_of(2), 10), t0 + 1s);
  EXPECT_EQ(again.link->datagrams.size(), 1u);
  EXPECT_TRUE(clients[1].link->datagrams.empty());
  table.forward(clients[1].id, clients[1].ticket, framed(id_of(1), 10), t0 + 1s);
  EXPECT_TRUE(clients[0].link->datagrams.empty());
  table.remove(clients[1].id, clients[1].ticket);
  EXPECT_EQ(table.stats().registered, 4u);
  table.remove(again.id, again.ticket);
  EXPECT_EQ(table.stats().registered, 3u);
  EXPECT_TRUE(table.add(id_of(5), addr("10.0.0.5", 5), fifth, t0 + 2s));
}

TEST_F(Table, CallsReachTheTargetWithTheCallersProvenIdAndAddress) {
  RelayTable table(options());
  auto a = join(table, 1, t0, "198.51.100.7");
  auto b = join(table, 2, t0);
  const relay::Call call{b.id,
                         {addr("192.168.1.5", 4000), addr("0.0.0.0", 4000), addr("203.0.113.9", 0),
                          addr("224.0.0.1", 9), addr("203.0.113.9", 5000)}};
  table.call(a.id, a.ticket, call, t0);
  ASSERT_EQ(b.link->messages.size(), 1u);
  const auto* in = std::get_if<relay::Incoming>(&b.link->messages[0]);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->caller, a.id);
  EXPECT_EQ(in->observed, addr("198.51.100.7", 40001));
  // Only addresses worth dialling are passed on.
  EXPECT_EQ(in->candidates, (std::vector{addr("192.168.1.5", 4000), addr("203.0.113.9", 5000)}));
  EXPECT_TRUE(a.link->messages.empty());

  table.call(a.id, a.ticket, relay::Call{id_of(9), {}}, t0);
  ASSERT_EQ(a.link->messages.size(), 1u);
  const auto* failed = std::get_if<relay::CallFailed>(&a.link->messages[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->target, id_of(9));
  EXPECT_EQ(failed->reason, "not registered");
  EXPECT_EQ(table.stats().calls_delivered, 1u);
  EXPECT_EQ(table.stats().calls_not_registered, 1u);
}

TEST_F(Table, CallsAreLimitedPerMinuteAndReconnectingDoesNotRefill) {
  RelayTable table(options());  // 6 a minute
  auto a = join(table, 1, t0);
  auto b = join(table, 2, t0);
  for (int i = 0; i < 10; ++i) table.call(a.id, a.ticket, relay::Call{b.id, {}}, t0);
  EXPECT_EQ(b.link->messages.size(), 6u);
  ASSERT_EQ(a.link->messages.size(), 4u);
  for (const auto& m : a.link->messages) EXPECT_EQ(std::get<relay::CallFailed>(m).reason, "rate limited");
  EXPECT_EQ(table.stats().calls_rate_limited, 4u);

  // A fresh registration of the same id keeps the used-up allowance.
  auto a2 = join(table, 1, t0 + 1s);
  table.call(a2.id, a2.ticket, relay::Call{b.id, {}}, t0 + 1s);
  EXPECT_EQ(b.link->messages.size(), 6u);
  // One call comes back every ten seconds.
  table.call(a2.id, a2.ticket, relay::Call{b.id, {}}, t0 + 11s);
  EXPECT_EQ(b.link->messages.size(), 7u);
}

TEST_F(Table, ACallToATargetThatReadsNothingFails) {
  RelayTable table(options());
  auto a = join(table, 1, t0);
  auto b = join(table, 2, t0);
  b.link->queue_limit = 0;
  table.call(a.id, a.ticket, relay::Call{b.id, {}}, t0);
  ASSERT_EQ(a.link->messages.size(), 1u);
  EXPECT_EQ(std::get<relay::CallFailed>(a.link->messages[0]).reason, "rate limited");
  EXPECT_EQ(table.stats().calls_delivered, 0u);
}

TEST_F(Table, QuietClientsBecomeIdleAndTrafficKeepsThemAlive) {
  RelayTable table(options());  // idle after 10 s
  auto a = join(table, 1, t0);
  auto b = join(table, 2, t0);
  auto c = join(table, 3, t0);
  table.forward(a.id, a.ticket, framed(b.id, 10), t0 + 8s);  // a sent; b only received
  table.touch(c.id, c.ticket, t0 + 8s);
  using L = RelayTable::Liveness;
  EXPECT_EQ(table.liveness(a.id, a.ticket, t0 + 9s), L::active);
  EXPECT_EQ(table.liveness(b.id, b.ticket, t0 + 9s), L::active);
  EXPECT_EQ(table.liveness(b.id, b.ticket, t0 + 10s), L::idle);
  EXPECT_EQ(table.liveness(a.id, a.ticket, t0 + 17s), L::active);
  EXPECT_EQ(table.liveness(c.id, c.ticket, t0 + 17s), L::active);
  EXPECT_EQ(table.liveness(a.id, a.ticket, t0 + 18s), L::idle);
  EXPECT_EQ(table.stats().idle_dropped, 2u);
  table.remove(a.id, a.ticket);
  EXPECT_EQ(table.liveness(a.id, a.ticket, t0 + 18s), L::gone);
  EXPECT_EQ(table.liveness(id_of(9), 1, t0), L::gone);
}

}  // namespace
}  // namespace kalvreth::net::detail
