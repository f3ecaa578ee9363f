// The per-address handshake rate: each source address gets its own
// allowance, which refills with time and never beyond its burst, the table
// of addresses stays bounded, and an endpoint with the limit set takes no
// more handshakes from one address than it allows while another address
// still gets through.
#include <gtest/gtest.h>

#include <atomic>

#include "net/handshake_rate.hpp"
#include "net_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::net {
namespace {

using namespace testing;  // the net test helpers
using Clock = detail::HandshakeRate::Clock;

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(HandshakeRate, EachAddressHasItsOwnAllowance) {
  struct Step {
    const char* from;
    int ms;  // since the start
    bool admitted;
  };
  // 2 a second, 2 at once.
  const Step steps[] = {
      {"10.0.0.1", 0, true},    {"10.0.0.1", 0, true},     {"10.0.0.1", 0, false},    {"10.0.0.2", 0, true},
      {"10.0.0.1", 100, false}, {"10.0.0.1", 500, true},   {"10.0.0.1", 600, false},  {"10.0.0.1", 5000, true},
      {"10.0.0.1", 5000, true}, {"10.0.0.1", 5000, false},  // a long pause saves up no more than the burst
      {"10.0.0.2", 5000, true}, {"10.0.0.2", 5000, true},  {"10.0.0.2", 5000, false},
  };
  detail::HandshakeRate rate;
  const auto t0 = Clock::now();
  for (const auto& s : steps) {
    EXPECT_EQ(rate.admit(ip(s.from), 2, t0 + std::chrono::milliseconds(s.ms)), s.admitted)
        << s.from << " at " << s.ms << " ms";
  }
}

TEST(HandshakeRate, BelowOneASecondStillAdmitsOne) {
  detail::HandshakeRate rate;
  const auto t0 = Clock::now();
  EXPECT_TRUE(rate.admit(ip("10.0.0.1"), 0.5, t0));
  EXPECT_FALSE(rate.admit(ip("10.0.0.1"), 0.5, t0 + 1s));
  EXPECT_TRUE(rate.admit(ip("10.0.0.1"), 0.5, t0 + 2s));
}

// A flood from ever new addresses fills the table once; addresses that have
// refilled make room, addresses still paying do not.
TEST(HandshakeRate, TheTableOfAddressesIsBounded) {
  detail::HandshakeRate rate;
  const auto t0 = Clock::now();
  auto nth = [](std::size_t i) { return asio::ip::address(asio::ip::address_v4(0x0A000000u + std::uint32_t(i))); };
  for (std::size_t i = 0; i < detail::HandshakeRate::kMaxAddresses; ++i) ASSERT_TRUE(rate.admit(nth(i), 1, t0));
  EXPECT_FALSE(rate.admit(nth(detail::HandshakeRate::kMaxAddresses), 1, t0 + 100ms));
  EXPECT_EQ(rate.remembered(), detail::HandshakeRate::kMaxAddresses);
  EXPECT_TRUE(rate.admit(nth(detail::HandshakeRate::kMaxAddresses), 1, t0 + 1s));
  EXPECT_LE(rate.remembered(), detail::HandshakeRate::kMaxAddresses);
}

constexpr const char* kEcho = "test/echo";

Task<void> count_then_echo(std::atomic<int>* accepted, Connection c) {
  ++*accepted;
  co_await echo_connection(std::move(c));
}

Task<int> connect_all(std::vector<std::shared_ptr<Endpoint>> clients, NodeId server) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<std::atomic<int>>(0);
  auto ok = std::make_shared<std::atomic<int>>(0);
  for (auto& c : clients) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Endpoint> c, NodeId id, std::shared_ptr<std::atomic<int>> ok,
           std::shared_ptr<std::atomic<int>> done) -> Task<void> {
          auto conn = co_await c->connect(id, kEcho);
          if (conn.ok()) ++*ok;
          ++*done;
        }(c, server, ok, done),
        asio::detached);
  }
  while (*done < static_cast<int>(clients.size())) co_await runtime::sleep_for(10ms);
  co_return ok->load();
}

class Endpoints : public ::testing::Test {
 protected:
  std::atomic<int> accepted{0};
  runtime::Runtime rt{2, 1};

  std::shared_ptr<Endpoint> server(std::optional<double> per_second) {
    auto o = loopback_options();
    o.handshakes_per_address_per_second = per_second;
    auto e = bind_or_die(std::move(o));
    Router r;
    r.accept(kEcho, [this](Connection c) { return count_then_echo(&accepted, std::move(c)); });
    r.start(e, rt.executor());
    return e;
  }
  std::vector<std::shared_ptr<Endpoint>> clients(int n, const std::shared_ptr<Endpoint>& to, const char* from) {
    std::vector<std::shared_ptr<Endpoint>> out;
    for (int i = 0; i < n; ++i) {
      auto o = loopback_options();
      o.bind_address = asio::ip::udp::endpoint(ip(from), 0);
      o.connect_timeout = 1500ms;
      out.push_back(bind_or_die(std::move(o)));
      out.back()->address_book().add_manual(to->node_id(), to->local_address());
    }
    return out;
  }
};

// Eight clients behind one address dial at once. Without the limit all get
// in; with one a second, no more than the allowance over the time they kept
// trying (the burst of one, one a second after it); a client from another
// address is let in meanwhile.
TEST_F(Endpoints, HandshakesFromOneAddressAreHeldToTheRate) {
  {
    auto open = server(std::nullopt);
    EXPECT_EQ(rt.block_on(connect_all(clients(8, open, "127.0.0.1"), open->node_id())), 8);
  }
  accepted = 0;
  auto limited = server(1.0);
  const auto start = std::chrono::steady_clock::now();
  const int ok = rt.block_on(connect_all(clients(8, limited, "127.0.0.1"), limited->node_id()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ok, 1);
  EXPECT_LE(accepted.load(), 1 + static_cast<int>(seconds) + 1) << "in " << seconds << " s";
  EXPECT_LT(ok, 8);

  // Its bucket is empty now; another address has a bucket of its own.
  // (Under Wine the client bound to 127.0.0.2 got no connection through in
  // any run, so this part is checked on Linux only.)
  if (kalvreth::testing::running_under_wine()) return;
  auto other = clients(1, limited, "127.0.0.2");
  EXPECT_EQ(rt.block_on(connect_all(other, limited->node_id())), 1);
}

}  // namespace
}  // namespace kalvreth::net
