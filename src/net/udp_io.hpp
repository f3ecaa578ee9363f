// Datagrams in and out of the endpoint's UDP socket, one system call at a
// time. On Linux a receive takes a whole burst (UDP GRO) and a send passes
// one (UDP GSO) through recvmsg/sendmsg; Windows has neither, so there each
// call carries one datagram (winsock recvfrom/sendto).
#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kalvreth::net::udp_io {

using NativeSocket = asio::ip::udp::socket::native_handle_type;

// Whether a send may carry several packets of one size (segmentation offload).
#ifdef _WIN32
inline constexpr bool HAS_SEGMENTATION = false;
#else
inline constexpr bool HAS_SEGMENTATION = true;
#endif

// Large buffers, bursts received whole where the system can, and no
// fragmentation: a datagram too large for the path is lost.
void tune(NativeSocket socket);

struct Received {
  enum class Kind : std::uint8_t { datagram, nothing_waiting, skipped } kind = Kind::nothing_waiting;
  std::size_t size = 0;     // bytes in the buffer
  std::size_t segment = 0;  // size of each datagram in them; the last may be shorter
};
// Never blocks. `skipped`: an error report for an earlier send, or a datagram
// that could not be taken; the next call may find more.
Received receive(NativeSocket socket, std::span<std::uint8_t> buffer, asio::ip::udp::endpoint& from);

enum class Sent : std::uint8_t {
  all,              // the system took the bytes
  full,             // the send buffer is full: wait until the socket is writable
  no_segmentation,  // the system cannot split this burst: send one packet per call
  lost,             // any other failure loses the packets, as a network would
};
// `segment` > 0 asks the system to split `data` into datagrams of that size.
Sent send(NativeSocket socket, const std::uint8_t* data, std::size_t size, std::size_t segment,
          const asio::ip::udp::endpoint& to);

}  // namespace kalvreth::net::udp_io
