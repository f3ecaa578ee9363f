// The relay protocol ("kalvreth/relay/1"): the messages of a relay's control
// stream and the framing of the packets it forwards. A client proves its node
// id with the connection's pinned certificate; the relay passes end-to-end
// QUIC packets between registered clients in QUIC DATAGRAM frames. Public
// header of src/net; pure encoding, no I/O.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "net/identity.hpp"

namespace kalvreth::net::relay {

inline constexpr std::string_view ALPN = "kalvreth/relay/1";

// A forwarded packet is at most this long, so that it fits one DATAGRAM frame
// with its 32-byte id on a 1500-byte link.
inline constexpr std::size_t kMaxInnerPacket = 1200;
inline constexpr std::size_t kIdSize = 32;
inline constexpr std::size_t kMaxDatagram = kIdSize + kMaxInnerPacket;
// Candidate addresses carried by one call.
inline constexpr std::size_t kMaxCandidates = 8;
// A control message's body never exceeds this (a call with all candidates
// in IPv6 form is well below it).
inline constexpr std::size_t kMaxMessageBody = 512;

// Refusal texts of a registration.
inline constexpr std::string_view kNotAllowed = "not allowed";
inline constexpr std::string_view kFull = "full";

// ---- control stream messages
//
// Each message is [type: 1 byte][body length: 2 bytes, big endian][body].
// Addresses are compact: 4-byte IPv4 + 2-byte port, big endian (the relay
// speaks IPv4 only, as the node's socket does).

// Client -> relay, first message: register the connection's node id. Sent
// again later, it only tells the relay that the client is still there.
struct Register {};
// Relay -> client: registered; the client's address as the relay sees it.
struct Registered {
  asio::ip::udp::endpoint observed;
};
// Relay -> client: not registered (kNotAllowed, kFull); the relay closes.
struct Refused {
  std::string reason;
};
// Client -> relay: pass our candidate addresses to `target`.
struct Call {
  NodeId target;
  std::vector<asio::ip::udp::endpoint> candidates;
};
// Relay -> called client: `caller` (authenticated by the relay) wants to
// connect; `observed` is where the relay sees the caller.
struct Incoming {
  NodeId caller;
  asio::ip::udp::endpoint observed;
  std::vector<asio::ip::udp::endpoint> candidates;
};
// Relay -> caller: the call could not be passed ("not registered", "rate
// limited").
struct CallFailed {
  NodeId target;
  std::string reason;
};

using Message = std::variant<Register, Registered, Refused, Call, Incoming, CallFailed>;

std::string encode(const Message& message);

// Reads messages out of a control stream's bytes as they arrive.
class MessageReader {
 public:
  // Appends received bytes. Once a message is malformed (unknown type, body
  // too long, bad fields) every later next() fails with the same error.
  void feed(std::string_view bytes);
  // The next whole message, nullopt when more bytes are needed, or an error.
  Result<std::optional<Message>> next();

 private:
  std::string buffer_;
  std::string error_;
};

// ---- forwarded packets
//
// Client -> relay: [destination node id | packet];
// relay -> client: [source node id | packet].
std::vector<std::uint8_t> frame_packet(const NodeId& id, std::span<const std::uint8_t> packet);
struct FramedPacket {
  NodeId id;
  std::span<const std::uint8_t> packet;
};
// nullopt when the datagram is shorter than an id plus one byte, or the
// packet is longer than kMaxInnerPacket.
std::optional<FramedPacket> unframe_packet(std::span<const std::uint8_t> datagram);

// ---- addresses
std::string encode_address(const asio::ip::udp::endpoint& address);  // 6 bytes
std::optional<asio::ip::udp::endpoint> decode_address(std::span<const std::uint8_t> bytes);
// Addresses worth dialling: IPv4, not 0.0.0.0, multicast or broadcast, and
// a port other than 0.
bool is_dialable(const asio::ip::udp::endpoint& address);

}  // namespace kalvreth::net::relay
