// The DHT address record: its value round-trips, the reader drops every kind
// of bad input (a table of cases), signatures bind it to its node id and salt,
// random bytes never get through, and a friend's local addresses are dialled
// only inside our own subnets and never when they are our own, and what the
// DHT sees of us joins the observed addresses only when nothing else names it.
#include <gtest/gtest.h>

#include <random>

#include "net/dht_record.hpp"

namespace kalvreth::net {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::udp;

constexpr std::int64_t kNow = 1'700'000'000;

udp::endpoint ep(const char* ip, std::uint16_t port) {
  return udp::endpoint(make_address(ip), port);
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// A compact address as a bencoded string: "6:" and the six bytes.
std::string compact(const char* ip, std::uint16_t port) {
  const auto b = make_address_v4(ip).to_bytes();
  std::string out = "6:";
  out.append(reinterpret_cast<const char*>(b.data()), 4);
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

AddressRecord full_record() {
  AddressRecord r;
  r.issued = kNow;
  r.mapped = ep("198.51.100.9", 58364);
  r.observed = {ep("203.0.113.7", 40000)};
  r.local = {ep("192.168.1.10", 58364), ep("10.0.0.5", 58364)};
  r.relays = {RelayAddress{generate_secret_key()->public_key(), ep("198.51.100.1", 3478)}};
  return r;
}

TEST(DhtRecord, RoundTripsEveryField) {
  const AddressRecord r = full_record();
  const auto value = encode_record_value(r);
  EXPECT_LE(value.size(), DHT_RECORD_MAX_BYTES);
  auto back = decode_record_value(value, kNow);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

TEST(DhtRecord, AFullRecordStaysUnderTheBep44Bound) {
  AddressRecord r;
  r.issued = kNow;
  r.mapped = ep("198.51.100.9", 58364);
  for (int i = 1; i <= 20; ++i) {
    r.observed.push_back(ep("203.0.113.7", static_cast<std::uint16_t>(i)));
    r.local.push_back(ep("192.168.1.10", static_cast<std::uint16_t>(i)));
    r.relays.push_back(RelayAddress{generate_secret_key()->public_key(), ep("198.51.100.1", 3478)});
  }
  const auto value = encode_record_value(r);
  EXPECT_LE(value.size(), DHT_RECORD_MAX_BYTES);
  auto back = decode_record_value(value, kNow);
  ASSERT_TRUE(back.has_value());
  // The writer cuts every list to its bound.
  EXPECT_EQ(back->observed.size(), DHT_RECORD_MAX_OBSERVED);
  EXPECT_EQ(back->local.size(), DHT_RECORD_MAX_LOCAL);
  EXPECT_EQ(back->relays.size(), DHT_RECORD_MAX_RELAYS);
}

TEST(DhtRecord, TheWriterLeavesOutAddressesAReaderWouldRefuse) {
  AddressRecord r;
  r.issued = kNow;
  r.local = {ep("0.0.0.0", 1), ep("192.168.1.10", 0), ep("224.0.0.1", 5), ep("192.168.1.10", 5)};
  auto back = decode_record_value(encode_record_value(r), kNow);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->local, std::vector<udp::endpoint>{ep("192.168.1.10", 5)});
}

TEST(DhtRecord, BadInputIsDropped) {
  const std::string good_tail = "1:ti" + std::to_string(kNow) + "e1:vi1ee";
  const std::string relay_id(32, 'k');
  struct Case {
    const char* label;
    std::string value;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not bencoded", "hello world"},
      {"a list, not a dictionary", "li1ee"},
      {"unterminated", "d1:ti" + std::to_string(kNow) + "e1:vi1e"},
      {"bytes after the end", "d" + good_tail + "x"},
      {"oversized", "d1:x" + std::to_string(1000) + ":" + std::string(1000, 'a') + good_tail},
      {"unknown version", "d1:ti" + std::to_string(kNow) + "e1:vi2ee"},
      {"no version", "d1:ti" + std::to_string(kNow) + "ee"},
      {"no time", "d1:vi1ee"},
      {"time a day and more ahead", "d1:ti" + std::to_string(kNow + 24 * 3600 + 1) + "e1:vi1ee"},
      {"time a day and more behind", "d1:ti" + std::to_string(kNow - 24 * 3600 - 1) + "e1:vi1ee"},
      {"keys out of order", "d1:vi1e1:ti" + std::to_string(kNow) + "ee"},
      {"repeated key", "d1:ti1e1:ti" + std::to_string(kNow) + "e1:vi1ee"},
      {"leading zero", "d1:ti0" + std::to_string(kNow) + "e1:vi1ee"},
      {"too many local addresses",
       "d1:ll" + [] {
         std::string s;
         for (int i = 1; i <= 9; ++i) s += compact("192.168.1.10", static_cast<std::uint16_t>(i));
         return s;
       }() + "e" + good_tail},
      {"too many relays",
       "d1:rl" + [&] {
         std::string s;
         for (int i = 0; i < 4; ++i) s += "38:" + relay_id + compact("198.51.100.1", 3478).substr(2);
         return s;
       }() + "e" + good_tail},
      {"local address 0.0.0.0", "d1:ll" + compact("0.0.0.0", 58364) + "e" + good_tail},
      {"local address multicast", "d1:ll" + compact("239.255.83.64", 58364) + "e" + good_tail},
      {"observed address broadcast", "d1:ol" + compact("255.255.255.255", 58364) + "e" + good_tail},
      {"mapped port 0", "d1:m" + compact("198.51.100.9", 0) + good_tail},
      {"relay address port 0", "d1:rl38:" + relay_id + compact("198.51.100.1", 0).substr(2) + "e" + good_tail},
      {"address of 5 bytes", "d1:ll5:abcdee" + good_tail},
      {"relay without its id", "d1:rl" + compact("198.51.100.1", 3478) + "e" + good_tail},
      {"mapped is a list", "d1:ml" + compact("198.51.100.9", 1) + "e" + good_tail},
  };
  // The table's own control: the good tail alone reads.
  ASSERT_TRUE(decode_record_value(bytes("d" + good_tail), kNow).has_value());
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_record_value(bytes(c.value), kNow).has_value()) << c.label;
  }
}

TEST(DhtRecord, UnknownKeysAreSkipped) {
  const std::string value = "d1:ll" + compact("192.168.1.10", 5) + "e1:qli1e3:abce1:ti" + std::to_string(kNow) +
                            "e1:vi1e1:zd1:ai1eee";
  auto r = decode_record_value(bytes(value), kNow);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->local, std::vector<udp::endpoint>{ep("192.168.1.10", 5)});
}

TEST(DhtRecord, RandomBytesNeverRead) {
  std::mt19937 rng(44);
  const auto good = encode_record_value(full_record());
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> v = good;
    // Flip, cut or fill at random; any outcome that reads must still be a
    // record of usable addresses.
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0) v[rng() % v.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    if (kind == 1) v.resize(rng() % v.size());
    if (kind == 2) {
      v.resize(rng() % 1100);
      for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    }
    auto r = decode_record_value(v, kNow);
    if (!r) continue;
    for (const auto& a : r->local) EXPECT_TRUE(is_usable_record_address(a));
    for (const auto& a : r->observed) EXPECT_TRUE(is_usable_record_address(a));
    for (const auto& x : r->relays) EXPECT_TRUE(is_usable_record_address(x.address));
  }
}

TEST(DhtRecordSignature, OnlyTheNodesOwnSignatureReads) {
  const SecretKey key = generate_secret_key().value();
  const SecretKey other = generate_secret_key().value();
  const auto value = encode_record_value(full_record());
  const Signature good = sign_record(key, 7, value);
  EXPECT_TRUE(read_record(key.public_key(), 7, value, good, kNow).has_value());

  // A forged value that reached the reader anyway: each is dropped.
  Signature flipped = good;
  flipped[10] ^= 1;
  EXPECT_FALSE(read_record(key.public_key(), 7, value, flipped, kNow).has_value()) << "damaged signature";
  EXPECT_FALSE(read_record(key.public_key(), 8, value, good, kNow).has_value()) << "another sequence number";
  auto changed = value;
  changed[changed.size() - 3] = '2';  // "v" 2... or any change of the signed bytes
  EXPECT_FALSE(read_record(key.public_key(), 7, changed, good, kNow).has_value()) << "changed value";
  // Signed by another key: it cannot stand under this node's id.
  EXPECT_FALSE(read_record(key.public_key(), 7, value, sign_record(other, 7, value), kNow).has_value());
}

TEST(DhtRecordSignature, TheSignedBytesAreBep44s) {
  const auto signed_bytes = record_signed_bytes(42, bytes("d1:vi1ee"));
  EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.end()), "4:salt15:kalvreth/addr/13:seqi42e1:vd1:vi1ee");
}

TEST(DhtRecordLocalAddresses, OnlyOurSubnetsAndNeverOurOwnAddress) {
  const std::vector<InterfaceAddress> ours = {
      {make_address("192.168.1.10"), make_address("255.255.255.0"), 1500, false, true},
      {make_address("127.0.0.1"), make_address("255.0.0.0"), 65536, true, false},
      {make_address("172.16.0.4"), make_address("0.0.0.0"), 1500, false, true},  // no netmask known
  };
  struct Case {
    const char* address;
    bool dialled;
  };
  const Case cases[] = {
      {"192.168.1.20", true},    // a neighbour on our network
      {"192.168.1.10", false},   // our own address (both homes use it)
      {"192.168.2.20", false},   // another network
      {"10.0.0.5", false},       // not one of our subnets
      {"127.0.0.1", false},      // our loopback address
      {"127.0.0.7", true},       // another node on this computer, bound to it
      {"127.0.0.99", false},     // the address we are bound to (own_extra)
      {"172.16.0.9", false},     // an interface without a netmask is no subnet
  };
  for (const auto& c : cases) {
    const auto out = reachable_local_addresses({ep(c.address, 58364)}, ours, {make_address("127.0.0.99")});
    EXPECT_EQ(out.size(), c.dialled ? 1u : 0u) << c.address;
  }
}

TEST(DhtRecordObservedAddresses, WhatTheDhtSeesJoinsWhenNothingElseNamesIt) {
  using Endpoints = std::vector<udp::endpoint>;
  struct Case {
    const char* what;
    Endpoints relays_see;
    std::optional<udp::endpoint> mapped;
    std::optional<asio::ip::address> dht_sees;
    std::optional<std::uint16_t> port;
    Endpoints expected;
  };
  const auto seen = make_address("20.0.1.2");
  const Case cases[] = {
      {"nothing seen", {}, std::nullopt, std::nullopt, 58364, {}},
      {"the DHT alone", {}, std::nullopt, seen, 58364, {ep("20.0.1.2", 58364)}},
      {"no port yet", {}, std::nullopt, seen, std::nullopt, {}},
      {"a relay already sees that address", {ep("20.0.1.2", 40000)}, std::nullopt, seen, 58364,
       {ep("20.0.1.2", 40000)}},
      {"a relay sees another address", {ep("20.0.9.9", 40000)}, std::nullopt, seen, 58364,
       {ep("20.0.9.9", 40000), ep("20.0.1.2", 58364)}},
      {"the router forwards a port of it", {}, ep("20.0.1.2", 58364), seen, 58364, {}},
      {"the router's mapping is elsewhere", {}, ep("20.0.7.7", 58364), seen, 58364, {ep("20.0.1.2", 58364)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observed_addresses(c.relays_see, c.mapped, c.dht_sees, c.port), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kalvreth::net
