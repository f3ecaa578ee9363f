// Random input into the transport's parsers of what strangers send: the
// datagram router (route_of), the check for a connection-opening Initial
// (parse_initial) with its Retry token, and local discovery's announcements
// and queries. Each parser must return an answer (or nothing) for any bytes,
// never crash, read out of bounds or accept what it should refuse. A short
// run with a fixed seed is part of the tests; inputs worth keeping (crashers
// once found, edge cases) are replayed from the table below every time.
//
// Longer runs: KALVRETH_FUZZ_ROUNDS=N and KALVRETH_FUZZ_SEED=S, best in a
// build configured with -DKALVRETH_SANITIZE=address (see the README).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/text.hpp"
#include "net/local_discovery.hpp"
#include "net/quic_conn.hpp"
#include "net/tls_context.hpp"

namespace kalvreth::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// What a client's first packet looks like: written by our own client
// connection, without any socket.
class Silent final : public detail::QuicEvents, public detail::StreamSource {
 public:
  bool accept_peer_key(const detail::Key32&) override { return true; }
  void on_handshake_confirmed() override {}
  void on_stream_opened_by_peer(std::int64_t) override {}
  void on_stream_data(std::int64_t, std::span<const std::uint8_t>, bool) override {}
  void on_stream_acked(std::int64_t, std::uint64_t, std::uint64_t) override {}
  void on_stream_closed(std::int64_t) override {}
  void on_stream_reset(std::int64_t, std::uint64_t) override {}
  void on_stream_unblocked(std::int64_t) override {}
  void on_local_streams_available() override {}
  void on_id_issued(const detail::ConnectionId&) override {}
  void on_id_retired(const detail::ConnectionId&) override {}
  void on_datagram_received(std::span<const std::uint8_t>) override {}
  bool next(detail::StreamChunk&) override { return false; }
  void wrote(std::int64_t, std::size_t, bool) override {}
  void blocked(std::int64_t) override {}
  void unwritable(std::int64_t) override {}
};

Bytes client_initial() {
  const SecretKey key = generate_secret_key().value();
  auto tls = detail::TlsContext::create(key);
  EXPECT_TRUE(tls.ok());
  Silent events;
  const asio::ip::udp::endpoint local(asio::ip::make_address("127.0.0.1"), 1000);
  const asio::ip::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), 2000);
  auto conn =
      detail::QuicConn::connect(*tls.value(), events, local, remote, "kalvreth/inventory/1", {}, detail::Clock::now());
  EXPECT_TRUE(conn.ok());
  Bytes out(1500);
  asio::ip::udp::endpoint to;
  auto n = conn.value()->write_packet(out, events, detail::Clock::now(), to);
  EXPECT_TRUE(n.ok() && n.value() > 0);
  out.resize(n.ok() ? n.value() : 0);
  return out;
}

// The same Initial answered by our Retry: what a client sends next, to the
// id the Retry named and with its token. Only the header is rebuilt (the
// parsers under test read no further).
Bytes initial_with_token(const Bytes& initial, const detail::RetrySecret& secret, const asio::ip::udp::endpoint& from) {
  auto parsed = detail::parse_initial(initial);
  EXPECT_TRUE(parsed.has_value());
  Bytes retry(1500);
  retry.resize(detail::write_retry(retry, *parsed, from, secret, detail::Clock::now()));
  EXPECT_FALSE(retry.empty());
  // Both start: first byte, version, destination id and source id, each
  // after its length. Then the Initial's token length (empty: one byte),
  // and the Retry's token up to its 16-byte integrity tag.
  const std::size_t retry_dcid = retry[5];
  const std::size_t retry_scid_at = 7 + retry_dcid;
  const std::size_t retry_scid = retry[6 + retry_dcid];
  const Bytes new_dcid(retry.begin() + static_cast<long>(retry_scid_at),
                       retry.begin() + static_cast<long>(retry_scid_at + retry_scid));
  const Bytes token(retry.begin() + static_cast<long>(retry_scid_at + retry_scid), retry.end() - 16);
  const std::size_t old_token_at = 7 + parsed->dcid.size + parsed->scid.size;

  Bytes out(initial.begin(), initial.begin() + 5);
  out.push_back(static_cast<std::uint8_t>(new_dcid.size()));
  out.insert(out.end(), new_dcid.begin(), new_dcid.end());
  out.push_back(parsed->scid.size);
  out.insert(out.end(), parsed->scid.bytes.begin(), parsed->scid.bytes.begin() + parsed->scid.size);
  out.push_back(static_cast<std::uint8_t>(0x40 | (token.size() >> 8)));  // a two-byte length
  out.push_back(static_cast<std::uint8_t>(token.size()));
  out.insert(out.end(), token.begin(), token.end());
  out.insert(out.end(), initial.begin() + static_cast<long>(old_token_at) + 1, initial.end());
  return out;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : gen_(seed) {}

  Bytes next(const std::vector<Bytes>& seeds) {
    Bytes d;
    if (pick(8) == 0) {
      d.resize(pick(1600));
      for (auto& b : d) b = byte();
      return d;
    }
    d = seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      switch (pick(6)) {
        case 0:  // flip bits
          if (!d.empty()) d[pick(d.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 1:  // a random byte
          if (!d.empty()) d[pick(d.size())] = byte();
          break;
        case 2:  // an extreme value where lengths and types live
          if (!d.empty()) d[pick(std::min<std::size_t>(d.size(), 64))] = pick(2) ? 0xFF : 0x00;
          break;
        case 3:  // cut short
          d.resize(pick(d.size() + 1));
          break;
        case 4:  // grow
          for (std::size_t n = pick(64); n > 0; --n) d.push_back(byte());
          break;
        default:  // repeat a slice
          if (d.size() > 2) {
            const std::size_t from = pick(d.size());
            const std::size_t n = pick(d.size() - from);
            Bytes slice(d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(from + n));
            d.insert(d.begin() + static_cast<long>(pick(d.size())), slice.begin(), slice.end());
          }
          break;
      }
    }
    return d;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(gen_() % n); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(gen_()); }
  std::mt19937_64 gen_;
};

// Feeds one input to every parser and checks what each may say about it.
void feed(std::span<const std::uint8_t> d, const detail::RetrySecret& secret) {
  const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.9"), 4433);
  if (auto route = detail::route_of(d)) {
    ASSERT_LE(route->dcid.size, 20u);
    ASSERT_EQ(route->long_header, (d[0] & 0x80) != 0);
  }
  if (auto initial = detail::parse_initial(d)) {
    ASSERT_GE(d.size(), 1200u) << "a short datagram cannot open a connection";
    ASSERT_LE(initial->dcid.size, 20u);
    ASSERT_LE(initial->scid.size, 20u);
    ASSERT_LT(initial->token.size(), d.size());
    // The token is the peer's: checking it must be safe whatever it holds.
    (void)detail::check_retry_token(*initial, from, secret, detail::Clock::now());
  }
  if (auto a = decode_announcement(d)) {
    ASSERT_NE(a->port, 0);
    ASSERT_LE(a->addresses.size(), 16u);
  }
  (void)decode_query(d);
}

// Inputs that every run replays: edge cases of the layouts, and any input
// that once made a parser fail (add new crashers here, as hex).
const std::vector<std::pair<const char*, std::string>> kKeptInputs = {
    {"empty", ""},
    {"one long-header byte", "c0"},
    {"version negotiation header",
     "c000000000"
     "08"
     "0102030405060708"
     "08"
     "0102030405060708"},
    {"destination id longer than allowed",
     "c000000001"
     "ff"
     "00"},
    {"short header shorter than our ids",
     "40"
     "0102"},
    {"Initial header with a token length past the end",
     "c000000001"
     "08"
     "0102030405060708"
     "00"
     "7fff"},
    {"Initial header with an eight-byte length",
     "c000000001"
     "08"
     "0102030405060708"
     "00"
     "00"
     "ffffffffffffffff"},
    {"announcement header alone", "4b4c563141"},
    {"announcement claiming 255 addresses", "4b4c563141" + std::string(64, '0') + "e2a0" + std::string(16, '0') + "ff"},
    {"query of the wrong length",
     "4b4c563151"
     "00"},
};

TEST(PeerInputFuzz, KeptInputsAreHandled) {
  const auto secret = detail::RetrySecret::random();
  for (const auto& [name, hex] : kKeptInputs) {
    SCOPED_TRACE(name);
    const Bytes d = from_hex(hex);
    feed(d, secret);
    EXPECT_FALSE(detail::parse_initial(d).has_value());
    EXPECT_FALSE(decode_announcement(d).has_value());
  }
}

TEST(PeerInputFuzz, RandomInputNeverBreaksAParser) {
  const auto secret = detail::RetrySecret::random();
  const asio::ip::udp::endpoint client(asio::ip::make_address("127.0.0.9"), 4433);
  const Bytes initial = client_initial();
  ASSERT_TRUE(detail::parse_initial(initial).has_value());
  const Bytes with_token = initial_with_token(initial, secret, client);
  auto parsed = detail::parse_initial(with_token);
  ASSERT_TRUE(parsed.has_value());
  // The seed is sound: its token opens the door for its own address only.
  ASSERT_TRUE(detail::check_retry_token(*parsed, client, secret, detail::Clock::now()).has_value());
  ASSERT_FALSE(
      detail::check_retry_token(*parsed, asio::ip::udp::endpoint(client.address(), 4434), secret, detail::Clock::now())
          .has_value());

  Bytes short_header = {0x41};
  for (int i = 0; i < 40; ++i) short_header.push_back(static_cast<std::uint8_t>(i * 7));
  const SecretKey key = generate_secret_key().value();
  const std::vector<Bytes> seeds = {
      initial,
      with_token,
      short_header,
      encode_announcement(key, 58364, {asio::ip::make_address_v4("192.168.1.20")}, 1'700'000'000'000),
      encode_query(key.public_key()),
  };

  const std::uint64_t seed = env_number("KALVRETH_FUZZ_SEED", 20240613);
  const std::uint64_t iterations = env_number("KALVRETH_FUZZ_ROUNDS", 30'000);
  Mutator mutate(seed);
  std::size_t initials = 0;
  std::size_t announcements = 0;
  for (std::uint64_t i = 0; i < iterations; ++i) {
    const Bytes d = mutate.next(seeds);
    feed(d, secret);
    if (::testing::Test::HasFatalFailure()) {
      FAIL() << "input " << i << " (seed " << seed << "): " << text::hex_lower(d);
    }
    initials += detail::parse_initial(d).has_value();
    announcements += decode_announcement(d).has_value();
  }
  // The mutations must reach the parsers' inner paths, not only their first
  // checks: some inputs still pass them whole.
  EXPECT_GT(initials, 0u);
  EXPECT_GT(announcements, 0u);
}

}  // namespace
}  // namespace kalvreth::net
