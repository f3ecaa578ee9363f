// Local discovery's datagrams (signed announcements, queries) against forged,
// damaged and random input, and the address book's bookkeeping.
#include <gtest/gtest.h>

#include <random>

#include "net/address_book.hpp"
#include "net/local_discovery.hpp"

namespace kalvreth::net {
namespace {

using asio::ip::make_address_v4;
using asio::ip::udp;

TEST(Announcement, RoundTripsAndIsBoundToItsSigner) {
  const SecretKey key = generate_secret_key().value();
  const std::vector<asio::ip::address_v4> addresses = {make_address_v4("192.168.1.20"), make_address_v4("10.0.0.7")};
  const auto datagram = encode_announcement(key, 58364, addresses, 1'700'000'000'123);
  auto a = decode_announcement(datagram);
  ASSERT_TRUE(a.has_value());
  // The encoder is never given an id, so the one decoded has to come from the signing key. The
  // address comparison below is ordered, so the list must also keep its sequence.
  EXPECT_EQ(a->id, key.public_key());
  EXPECT_EQ(a->port, 58364);
  EXPECT_EQ(a->addresses, addresses);
  EXPECT_EQ(a->unix_ms, 1'700'000'000'123u);
}

TEST(Announcement, AnyChangedByteOrLengthIsRefused) {
  const SecretKey key = generate_secret_key().value();
  const auto good = encode_announcement(key, 4000, {make_address_v4("192.168.1.20")}, 42);
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    // XOR with 1 changes a byte whatever its value, so every position is really damaged, whether
    // it holds header, content or signature.
    bad[i] ^= 0x01;
    EXPECT_FALSE(decode_announcement(bad).has_value()) << "byte " << i;
  }
  // Runs from the empty datagram to one byte short; the full length is left out because it
  // decodes.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_announcement(std::span(good).first(n)).has_value()) << "length " << n;
  }
  auto longer = good;
  longer.push_back(0);
  EXPECT_FALSE(decode_announcement(longer).has_value());
}

TEST(Announcement, AnotherKeyCannotSpeakForAnId) {
  const SecretKey victim = generate_secret_key().value();
  const SecretKey forger = generate_secret_key().value();
  // The id starts at offset 5, after the four tag bytes and the kind byte, so the copy below must
  // move if that header changes.
  auto forged = encode_announcement(forger, 4000, {make_address_v4("10.9.9.9")}, 42);
  // Put the victim's id where the forger's is; the signature no longer fits.
  std::copy(victim.public_key().bytes().begin(), victim.public_key().bytes().end(), forged.begin() + 5);
  EXPECT_FALSE(decode_announcement(forged).has_value());
}

TEST(Query, RoundTripsAndRefusesOtherShapes) {
  const NodeId id = generate_secret_key()->public_key();
  const auto q = encode_query(id);
  ASSERT_EQ(decode_query(q), id);
  EXPECT_FALSE(decode_query(std::span(q).first(q.size() - 1)).has_value());
  // Only the kind byte differs here and the length stays right, so the kind alone has to cause the
  // refusal.
  auto wrong_kind = q;
  wrong_kind[4] = 'A';
  EXPECT_FALSE(decode_query(wrong_kind).has_value());
  EXPECT_FALSE(decode_announcement(q).has_value());
}

TEST(DiscoveryDatagrams, RandomInputIsRefused) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 gen(11);
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> d(gen() % 200);
    for (auto& b : d) b = static_cast<std::uint8_t>(gen());
    // Half the rounds get a genuine header, so that input gets past the tag check; i = 4 makes an
    // announcement, i = 2 a query. The size test keeps the writes in bounds.
    if (i % 2 == 0 && d.size() >= 5) {
      d[0] = 'K', d[1] = 'L', d[2] = 'V', d[3] = '1', d[4] = i % 4 == 0 ? 'A' : 'Q';
    }
    // A query carries no signature, so 37 bytes with a query header may decode whatever the other
    // 32 hold. Only that shape is exempt.
    const bool query_shape = d.size() == 37 && i % 4 == 2;
    EXPECT_FALSE(decode_announcement(d).has_value());
    if (!query_shape) {
      EXPECT_FALSE(decode_query(d).has_value());
    }
  }
}

TEST(AddressBook, KeepsTheNewestFirstAndTellsAboutNewAddressesOnly) {
  AddressBook book;
  const NodeId id = generate_secret_key()->public_key();
  int told = 0;
  book.subscribe([&](const NodeId& n) {
    if (n == id) ++told;
  });
  const udp::endpoint a(make_address_v4("10.0.0.1"), 1);
  const udp::endpoint b(make_address_v4("10.0.0.2"), 2);
  book.add(id, a, "local network");
  book.add(id, b, "local network");
  book.add(id, a, "local network");  // seen again: moves to the front, no news
  EXPECT_EQ(book.lookup(id), (std::vector<udp::endpoint>{a, b}));
  // Read straight after the adds without waiting, so subscribers must have been called by the time
  // add returns.
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(book.lookup(generate_secret_key()->public_key()).empty());
  book.forget(id);
  EXPECT_TRUE(book.lookup(id).empty());
}

TEST(AddressBook, BoundsAddressesPerNodeAndNodes) {
  AddressBook book;
  const NodeId id = generate_secret_key()->public_key();
  for (int i = 0; i < 40; ++i) book.add(id, udp::endpoint(make_address_v4("10.0.0.1"), 1000 + i), "local network");
  const auto kept = book.lookup(id);
  ASSERT_EQ(kept.size(), AddressBook::kMaxAddressesPerNode);
  EXPECT_EQ(kept.front().port(), 1039);  // the newest survive

  std::array<std::uint8_t, KEY_SIZE> bytes{};
  for (std::size_t i = 0; i < AddressBook::kMaxNodes + 10; ++i) {
    // The index is spread over two bytes, low one first, to keep ids distinct past 255: 300
    // becomes 44, 1.
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    book.add(NodeId(bytes), udp::endpoint(make_address_v4("10.0.0.3"), 1), "local network");
  }
  // Rebuilds the id of the loop's last round, which must survive although ten more nodes were
  // added than the book holds.
  bytes[0] = static_cast<std::uint8_t>(AddressBook::kMaxNodes + 9);
  bytes[1] = static_cast<std::uint8_t>((AddressBook::kMaxNodes + 9) >> 8);
  EXPECT_EQ(book.lookup(NodeId(bytes)).size(), 1u);  // the latest is there
}

}  // namespace
}  // namespace kalvreth::net
