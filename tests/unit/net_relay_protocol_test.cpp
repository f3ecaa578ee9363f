// The relay protocol's codec: every message survives encoding and arbitrary
// splitting of the stream, malformed input is refused for good, packet
// framing keeps to its size bounds, and random bytes never crash the reader.
//
// Longer random runs: KALVRETH_FUZZ_ROUNDS=N and KALVRETH_FUZZ_SEED=S.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "net/relay_protocol.hpp"

namespace kalvreth::net::relay {
namespace {

using asio::ip::udp;

udp::endpoint addr(const char* ip, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(ip), port);
}

NodeId id_of(std::uint8_t fill) {
  std::array<std::uint8_t, kIdSize> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i);
  return NodeId(b);
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Everything a reader yields from `bytes`, fed in one piece.
Result<std::vector<Message>> read_all(std::string_view bytes) {
  MessageReader r;
  r.feed(bytes);
  std::vector<Message> out;
  for (;;) {
    auto m = r.next();
    if (!m.ok()) return Error{m.error()};
    if (!*m) return out;
    out.push_back(std::move(**m));
  }
}

std::string header(std::uint8_t type, std::size_t length) {
  return std::string{static_cast<char>(type), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
}

std::string raw_id(std::uint8_t fill) {
  const auto id = id_of(fill);
  return std::string(reinterpret_cast<const char*>(id.bytes().data()), kIdSize);
}

std::vector<Message> sample_messages() {
  return {
      Register{},
      Registered{addr("203.0.113.7", 40001)},
      Refused{std::string(kNotAllowed)},
      Refused{std::string(kFull)},
      Call{id_of(1), {}},
      Call{id_of(2), {addr("192.168.1.20", 1), addr("198.51.100.1", 65535)}},
      Call{id_of(3), std::vector<udp::endpoint>(kMaxCandidates, addr("10.0.0.1", 5000))},
      Incoming{id_of(4), addr("198.51.100.9", 61000), {addr("10.1.2.3", 7777)}},
      Incoming{id_of(5), addr("1.2.3.4", 9), std::vector<udp::endpoint>(kMaxCandidates, addr("8.8.4.4", 53))},
      CallFailed{id_of(6), "not registered"},
      CallFailed{id_of(7), "rate limited"},
  };
}

TEST(RelayProtocol, MessagesKeepEveryField) {
  const auto decoded =
      read_all(encode(Incoming{id_of(9), addr("198.51.100.9", 61000), {addr("10.1.2.3", 7777), addr("192.0.2.1", 1)}}));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 1u);
  const auto* in = std::get_if<Incoming>(&decoded->front());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->caller, id_of(9));
  EXPECT_EQ(in->observed, addr("198.51.100.9", 61000));
  EXPECT_EQ(in->candidates, (std::vector{addr("10.1.2.3", 7777), addr("192.0.2.1", 1)}));

  const auto failed = read_all(encode(CallFailed{id_of(3), "rate limited"}));
  ASSERT_TRUE(failed.ok()) << failed.error();
  const auto* f = std::get_if<CallFailed>(&failed->front());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->target, id_of(3));
  EXPECT_EQ(f->reason, "rate limited");

  const auto registered = read_all(encode(Registered{addr("203.0.113.7", 40001)}));
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(std::get<Registered>(registered->front()).observed, addr("203.0.113.7", 40001));
}

// The wire form is fixed: a peer built from another copy of this code must
// read it byte for byte the same.
TEST(RelayProtocol, WireFormIsFixed) {
  EXPECT_EQ(encode(Register{}), header(1, 0));
  EXPECT_EQ(encode(Registered{addr("1.2.3.4", 0x1F90)}), header(2, 6) + "\x01\x02\x03\x04\x1F\x90");
  EXPECT_EQ(encode(Refused{"full"}), header(3, 4) + "full");
  EXPECT_EQ(encode(Call{id_of(0), {addr("10.0.0.1", 1)}}),
            header(4, 39) + raw_id(0) + std::string("\x01\x0A\x00\x00\x01\x00\x01", 7));
  EXPECT_EQ(encode(CallFailed{id_of(0), "x"}), header(6, 33) + raw_id(0) + "x");
}

// A stream carries many messages and arrives in any pieces: each split of
// the whole yields the same messages in order.
TEST(RelayProtocol, StreamSplitAnywhereYieldsTheSameMessages) {
  std::string all;
  for (const auto& m : sample_messages()) all += encode(m);

  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    MessageReader r;
    std::string again;
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t n = std::min<std::size_t>(all.size() - at, 1 + rng() % 40);
      r.feed(std::string_view(all).substr(at, n));
      at += n;
      for (;;) {
        auto m = r.next();
        ASSERT_TRUE(m.ok()) << m.error();
        if (!*m) break;
        again += encode(**m);
      }
    }
    ASSERT_EQ(again, all) << "round " << round;
  }
}

// What encode cannot put on the wire is cut to the format's bounds.
TEST(RelayProtocol, EncodeKeepsToTheBounds) {
  const Call crowded{id_of(1), std::vector<udp::endpoint>(kMaxCandidates + 5, addr("10.0.0.1", 1))};
  auto call = read_all(encode(crowded));
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(std::get<Call>(call->front()).candidates.size(), kMaxCandidates);

  auto refused = read_all(encode(Refused{std::string(2000, 'r')}));
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(std::get<Refused>(refused->front()).reason.size(), kMaxMessageBody);

  auto failed = read_all(encode(CallFailed{id_of(2), std::string(2000, 'r')}));
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(std::get<CallFailed>(failed->front()).reason.size(), kMaxMessageBody - kIdSize);
}

struct Malformed {
  const char* what;
  std::string bytes;
  const char* error;  // part of the error text
};

TEST(RelayProtocol, MalformedInputIsRefused) {
  const std::string addr6("\x0A\x00\x00\x01\x13\x88", 6);
  const std::vector<Malformed> cases = {
      {"type zero", header(0, 0), "unknown message type 0"},
      {"type past the last", header(7, 0), "unknown message type 7"},
      {"type 255", header(255, 1) + "x", "unknown message type 255"},
      {"body over the limit", header(4, kMaxMessageBody + 1), "over the limit"},
      {"body of 65535", header(3, 65535), "over the limit"},
      {"register with a body", header(1, 1) + "x", "malformed register"},
      {"registered, address short", header(2, 5) + addr6.substr(0, 5), "malformed registered"},
      {"registered, a byte extra", header(2, 7) + addr6 + "x", "malformed registered"},
      {"call without count", header(4, 32) + raw_id(1), "malformed call"},
      {"call, id short", header(4, 31) + raw_id(1).substr(0, 31), "malformed call"},
      {"call, too many candidates",
       header(4, 33 + 9 * 6) + raw_id(1) + "\x09" +
           [&] {
             std::string s;
             for (int i = 0; i < 9; ++i) s += addr6;
             return s;
           }(),
       "malformed call"},
      {"call, fewer candidates than counted", header(4, 39) + raw_id(1) + "\x02" + addr6, "malformed call"},
      {"call, trailing byte", header(4, 40) + raw_id(1) + "\x01" + addr6 + "x", "malformed call"},
      {"incoming without observed address", header(5, 32) + raw_id(1), "malformed incoming"},
      {"incoming without count", header(5, 38) + raw_id(1) + addr6, "malformed incoming"},
      {"call failed, id short", header(6, 20) + raw_id(1).substr(0, 20), "malformed call failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_all(c.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
}

// A header that announces a body over the limit is refused before the body
// arrives: the reader never waits for (and buffers) what it will refuse.
TEST(RelayProtocol, OverlongBodyIsRefusedFromItsHeader) {
  MessageReader r;
  r.feed(header(3, kMaxMessageBody + 1));
  auto m = r.next();
  EXPECT_FALSE(m.ok());
}

// After a malformed message the reader is done: later bytes, even good
// messages, cannot resynchronise it.
TEST(RelayProtocol, AnErrorIsFinal) {
  MessageReader r;
  r.feed(encode(Register{}));
  r.feed(header(9, 0));
  r.feed(encode(Register{}));
  auto first = r.next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  auto second = r.next();
  ASSERT_FALSE(second.ok());
  r.feed(encode(Register{}));
  auto third = r.next();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), second.error());
}

// A partial message is not an error: nothing yet, then the message.
TEST(RelayProtocol, PartialMessageWaits) {
  const std::string whole = encode(Call{id_of(1), {addr("10.0.0.1", 1)}});
  MessageReader r;
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    r.feed(whole.substr(i, 1));
    auto m = r.next();
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_FALSE(m->has_value()) << "after " << i + 1 << " bytes";
  }
  r.feed(whole.substr(whole.size() - 1));
  auto m = r.next();
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->has_value());
  EXPECT_TRUE(std::holds_alternative<Call>(**m));
}

TEST(RelayProtocol, RandomBytesNeverCrashTheReader) {
  const auto rounds = env_number("KALVRETH_FUZZ_ROUNDS", 3000);
  std::mt19937_64 rng(env_number("KALVRETH_FUZZ_SEED", 1));
  std::string good;
  for (const auto& m : sample_messages()) good += encode(m);
  std::size_t decoded = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input.resize(rng() % 600);
      for (auto& ch : input) ch = static_cast<char>(rng());
      // Types in range now and then, so that bodies get parsed too.
      if (!input.empty()) input[0] = static_cast<char>(1 + rng() % 6);
    } else {
      // Good messages with a few bytes flipped, cut or repeated.
      input = good;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
        input[rng() % input.size()] = static_cast<char>(rng());
      input.resize(rng() % (input.size() + 1));
    }
    MessageReader r;
    std::size_t at = 0;
    bool failed = false;
    std::string failure;
    while (at < input.size()) {
      const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + rng() % 64);
      r.feed(std::string_view(input).substr(at, n));
      at += n;
      for (;;) {
        auto m = r.next();
        if (!m.ok()) {
          // Once failed, always failed with the same text.
          if (failed) {
            ASSERT_EQ(m.error(), failure);
          }
          failed = true;
          failure = m.error();
          break;
        }
        ASSERT_FALSE(failed) << "a message after an error, round " << round;
        if (!*m) break;
        ++decoded;
        // Whatever is accepted is within the format's bounds and encodes
        // back to a message that decodes again.
        const std::string again = encode(**m);
        ASSERT_LE(again.size(), 3 + kMaxMessageBody);
        auto re = read_all(again);
        ASSERT_TRUE(re.ok()) << re.error();
        ASSERT_EQ(re->size(), 1u);
        ASSERT_EQ(encode(re->front()), again);
      }
    }
  }
  EXPECT_GT(decoded, 0u);  // the mutations left some messages whole
}

TEST(RelayProtocol, PacketFramingKeepsToItsBounds) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {0, false},           {kIdSize - 1, false},      {kIdSize, false}, {kIdSize + 1, true},
      {kMaxDatagram, true}, {kMaxDatagram + 1, false}, {4000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> datagram(c.size);
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<std::uint8_t>(i * 7);
    const auto framed = unframe_packet(datagram);
    ASSERT_EQ(framed.has_value(), c.accepted);
    if (!framed) continue;
    EXPECT_EQ(framed->packet.size(), c.size - kIdSize);
    EXPECT_EQ(framed->packet.data(), datagram.data() + kIdSize);
    EXPECT_TRUE(std::equal(framed->id.bytes().begin(), framed->id.bytes().end(), datagram.begin()));
  }

  const std::vector<std::uint8_t> packet = {0xC0, 1, 2, 3, 0xFF};
  const auto framed = frame_packet(id_of(40), packet);
  ASSERT_EQ(framed.size(), kIdSize + packet.size());
  const auto back = unframe_packet(framed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, id_of(40));
  EXPECT_EQ(std::vector<std::uint8_t>(back->packet.begin(), back->packet.end()), packet);
}

TEST(RelayProtocol, AddressesAreSixBytesAndRoundTrip) {
  const auto encoded = encode_address(addr("192.0.2.33", 0xABCD));
  EXPECT_EQ(encoded, std::string("\xC0\x00\x02\x21\xAB\xCD", 6));
  const auto back = decode_address(std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, addr("192.0.2.33", 0xABCD));

  // An IPv4 address in IPv6 form is the IPv4 address; other IPv6 cannot be
  // written and comes out as 0.0.0.0:0, which no one dials.
  EXPECT_EQ(encode_address(addr("::ffff:10.9.8.7", 80)), encode_address(addr("10.9.8.7", 80)));
  EXPECT_EQ(encode_address(addr("2001:db8::1", 80)), std::string(6, '\0'));

  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  const std::uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(decode_address(five));
  EXPECT_FALSE(decode_address(seven));
}

TEST(RelayProtocol, DialableAddresses) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    bool dialable;
  };
  const Case cases[] = {
      {"203.0.113.5", 4000, true},  {"10.0.0.1", 1, true},
      {"127.0.0.1", 5000, true},    {"0.0.0.0", 4000, false},
      {"203.0.113.5", 0, false},    {"224.0.0.251", 5353, false},
      {"239.1.2.3", 4000, false},   {"255.255.255.255", 4000, false},
      {"2001:db8::1", 4000, false}, {"::ffff:10.0.0.1", 4000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dialable(addr(c.ip, c.port)), c.dialable) << c.ip << ":" << c.port;
  }
}

}  // namespace
}  // namespace kalvreth::net::relay
