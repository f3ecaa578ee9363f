// UDP datagrams through winsock, one per call: see udp_io.hpp.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it expects.
#include <mstcpip.h>

#include <cstring>

#include "net/udp_io.hpp"

namespace kalvreth::net::udp_io {

namespace {
constexpr int kSocketBuffer = 8 << 20;
}  // namespace

void tune(NativeSocket socket) {
  const int size = kSocketBuffer;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
  // QUIC datagrams are never split on the way (RFC 9000, section 14): a
  // datagram too large for the path is lost, as the path-size probes expect.
  const DWORD on = 1;
  ::setsockopt(socket, IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&on), sizeof(on));
  ::setsockopt(socket, IPPROTO_IPV6, IPV6_DONTFRAG, reinterpret_cast<const char*>(&on), sizeof(on));
  // Without this an ICMP "port unreachable" for an earlier send makes the
  // next receive fail with WSAECONNRESET, as if the socket itself had.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &returned, nullptr, nullptr);
}

Received receive(NativeSocket socket, std::span<std::uint8_t> buffer, asio::ip::udp::endpoint& from) {
  sockaddr_storage address{};
  int length = sizeof(address);
  Received got;
  const int n = ::recvfrom(socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(&address), &length);
  if (n == SOCKET_ERROR) {
    got.kind = ::WSAGetLastError() == WSAEWOULDBLOCK ? Received::Kind::nothing_waiting : Received::Kind::skipped;
    return got;
  }
  if (static_cast<std::size_t>(length) > from.capacity()) {
    got.kind = Received::Kind::skipped;
    return got;
  }
  std::memcpy(from.data(), &address, static_cast<std::size_t>(length));
  from.resize(static_cast<std::size_t>(length));
  got.kind = Received::Kind::datagram;
  got.size = static_cast<std::size_t>(n);
  got.segment = got.size;
  return got;
}

Sent send(NativeSocket socket, const std::uint8_t* data, std::size_t size, std::size_t segment,
          const asio::ip::udp::endpoint& to) {
  if (segment > 0) return Sent::no_segmentation;
  const int n = ::sendto(socket, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                         static_cast<const sockaddr*>(to.data()), static_cast<int>(to.size()));
  if (n != SOCKET_ERROR) return Sent::all;
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAENOBUFS) return Sent::full;
  return Sent::lost;
}

}  // namespace kalvreth::net::udp_io
#endif
