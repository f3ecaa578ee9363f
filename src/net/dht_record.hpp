// The address record a node publishes on the BitTorrent mainline DHT: a BEP 44
// mutable item under the node id (its Ed25519 key) with the salt
// "kalvreth/addr/1", whose value is a small bencoded dictionary of where the
// node can be reached. This file is the codec and its checks only; it needs
// no DHT library (dht_discovery.cpp moves the bytes). Public header of src/net.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint.hpp"
#include "net/identity.hpp"
#include "net/interfaces.hpp"

namespace kalvreth::net {

inline constexpr std::string_view DHT_RECORD_SALT = "kalvreth/addr/1";
inline constexpr std::int64_t DHT_RECORD_VERSION = 1;
// BEP 44 stores at most 1000 bytes of bencoded value.
inline constexpr std::size_t DHT_RECORD_MAX_BYTES = 1000;
inline constexpr std::size_t DHT_RECORD_MAX_LOCAL = 8;
inline constexpr std::size_t DHT_RECORD_MAX_OBSERVED = 4;
inline constexpr std::size_t DHT_RECORD_MAX_RELAYS = 3;
// A record whose issue time differs from our clock by more than this is
// dropped: an old record replayed, or a clock far off.
inline constexpr std::int64_t DHT_RECORD_MAX_SKEW_SECONDS = 24 * 3600;

// The value's fields: "v" version, "t" issue time, "m" mapped, "o" observed,
// "l" local, "r" relays. Addresses are compact (4-byte IPv4, 2-byte port).
struct AddressRecord {
  std::int64_t issued = 0;  // Unix seconds
  // The router's external address with the port it forwards (UPnP).
  std::optional<asio::ip::udp::endpoint> mapped;
  // Where the node's relays see it.
  std::vector<asio::ip::udp::endpoint> observed;
  // The node's own addresses on its local network, with its port.
  std::vector<asio::ip::udp::endpoint> local;
  // The relays it is registered at.
  std::vector<RelayAddress> relays;
  bool operator==(const AddressRecord&) const = default;
};

// The bencoded value. Lists longer than their bound are cut, and addresses
// that a reader would refuse are left out, so the result always reads back.
std::vector<std::uint8_t> encode_record_value(const AddressRecord& record);

// Reads a value: at most DHT_RECORD_MAX_BYTES, canonical bencoding, version
// 1, an issue time within DHT_RECORD_MAX_SKEW_SECONDS of `now_unix`, lists
// within their bounds and only usable IPv4 addresses (not 0.0.0.0, multicast
// or broadcast, port not 0). nullopt for anything else: the whole record is
// dropped.
std::optional<AddressRecord> decode_record_value(std::span<const std::uint8_t> value, std::int64_t now_unix);

// BEP 44's signature of a mutable item: Ed25519 over
// "4:salt<n>:<salt>3:seqi<seq>e1:v<value>".
std::vector<std::uint8_t> record_signed_bytes(std::int64_t seq, std::span<const std::uint8_t> value);
Signature sign_record(const SecretKey& key, std::int64_t seq, std::span<const std::uint8_t> value);

// What a reader does with an item from the DHT: the signature must be the
// id's over (seq, value) under our salt, then the value must read.
std::optional<AddressRecord> read_record(const NodeId& id, std::int64_t seq, std::span<const std::uint8_t> value,
                                         const Signature& signature, std::int64_t now_unix);

// The record's observed addresses: where the relays see us, then the address
// the DHT nodes see us at with our own port, unless a relay already says
// where that address leads or the router forwards a port of it to us (a
// router that keeps a port it sends from and lets in what comes back to it
// forwards that address to us; for other routers it is a guess that costs a
// dialler one handshake).
std::vector<asio::ip::udp::endpoint> observed_addresses(const std::vector<asio::ip::udp::endpoint>& relays_see,
                                                        const std::optional<asio::ip::udp::endpoint>& mapped,
                                                        const std::optional<asio::ip::address>& dht_sees,
                                                        std::optional<std::uint16_t> port);

// True for an address that may stand in a record.
bool is_usable_record_address(const asio::ip::udp::endpoint& address);

// The local addresses of a friend's record worth dialling from here: those in
// one of our own IPv4 subnets that are not one of our own addresses (two
// homes often use the same private address; dialling it would reach
// ourselves). `own_extra` adds addresses of ours that no interface lists (the
// address the endpoint is bound to).
std::vector<asio::ip::udp::endpoint> reachable_local_addresses(const std::vector<asio::ip::udp::endpoint>& local,
                                                               const std::vector<InterfaceAddress>& ours,
                                                               const std::vector<asio::ip::address>& own_extra = {});

}  // namespace kalvreth::net
