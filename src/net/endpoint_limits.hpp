// Internal to src/net: the endpoint's bounds and pacing constants, shared by
// the pieces of its I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kalvreth::net::detail {

// Bounds on what unknown peers can make us hold.
inline constexpr std::size_t kMaxHandshakes = 256;
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxAcceptQueue = 64;
// The address book's source of the addresses that approved peers connected
// to us from.
inline constexpr const char* kIncomingSource = "incoming";
// Address validation: with this many handshakes in progress, or this many
// from one source address, a client must first prove that it receives at
// its address (a Retry round trip) before it gets a handshake of its own.
// Forged or replayed Initials from addresses that never answer can then hold
// no more than these; a validated client may hold up to
// kMaxHandshakesPerAddress (several nodes behind one home router).
inline constexpr std::size_t kRetryAbove = 16;
inline constexpr std::size_t kRetryAbovePerAddress = 4;
inline constexpr std::size_t kMaxHandshakesPerAddress = 16;
// When the endpoint's send budget is full, a connection whose peer took
// nothing for this long gives up its streams to make room for the others.
inline constexpr auto kEvictGrace = std::chrono::seconds(1);
// How often a connection with waiting bytes looks for streams its peer
// does not take (at most; a short stall limit checks more often).
inline constexpr auto kStallCheck = std::chrono::milliseconds(1000);
// Appends that fill up a nearly full budget wait for at least this much
// room, so that the buffer is not cut into crumbs.
inline constexpr std::size_t kMinAppend = 16 << 10;
// Application code of a stream reset because its peer took nothing.
inline constexpr std::uint64_t kStalledCode = 3;
// Datagrams read per wake-up before other work gets a turn.
inline constexpr std::size_t kMaxDatagramsPerWake = 64;
// UDP generic segmentation: at most this many packets per send call, and the
// whole burst must fit one 64 KiB datagram.
inline constexpr std::size_t kMaxGsoSegments = 64;
inline constexpr std::size_t kMaxGsoBytes = 65000;
// Packets a flush may send before other work gets a turn.
inline constexpr std::size_t kMinFlushPackets = 8;
// DATAGRAM frames: the largest we take (a relayed packet of 1200 bytes with
// its 32-byte id, and the frame's own 3 bytes), and how many may wait to go
// out on one connection. More are dropped, as a full link drops them.
inline constexpr std::size_t kMaxDatagramFrame = 1240;
inline constexpr std::size_t kMaxQueuedDatagrams = 128;
// The QUIC library arms no loss timer for packets that carry only DATAGRAM
// frames. When the acknowledgement of a full window of them is lost, the
// connection may send nothing more, ever: no new packet fits the window, and
// no probe goes out to learn what arrived. A connection whose waiting
// datagrams stay blocked like that for this long ends (kBlockedCode), and
// its owner connects again.
inline constexpr auto kDatagramBlockLimit = std::chrono::seconds(2);
inline constexpr std::uint64_t kBlockedCode = 4;
// Application close code for a connection turned away because too many wait
// for the application.
inline constexpr std::uint64_t kBusyCode = 1;

inline std::string code_text(std::uint64_t code) {
  return "(code " + std::to_string(code) + ")";
}

}  // namespace kalvreth::net::detail
