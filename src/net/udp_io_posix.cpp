// UDP datagrams with generic segmentation and receive offload on Linux: see
// udp_io.hpp.
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/udp_io.hpp"

namespace kalvreth::net::udp_io {

namespace {
constexpr int kSocketBuffer = 8 << 20;
}  // namespace

void tune(NativeSocket fd) {
  const int size = kSocketBuffer;
  // The FORCE variants pass the system's limit when we may; otherwise the
  // plain request gets as much as the limit allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  const int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));  // receive bursts whole where the kernel can
  // QUIC datagrams are never split on the way (RFC 9000, section 14): a
  // datagram too large for the path is lost, which is what the path-size
  // probes count on, instead of arriving in fragments. The system's cached
  // path sizes are not applied; the transport finds its own.
  const int probe = IP_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe));
  const int probe6 = IPV6_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof(probe6));
}

Received receive(NativeSocket fd, std::span<std::uint8_t> buffer, asio::ip::udp::endpoint& from) {
  sockaddr_storage address{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = &address;
  msg.msg_namelen = sizeof(address);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  Received got;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    got.kind = errno == EAGAIN || errno == EWOULDBLOCK ? Received::Kind::nothing_waiting : Received::Kind::skipped;
    return got;
  }
  if (msg.msg_namelen > from.capacity()) {
    got.kind = Received::Kind::skipped;
    return got;
  }
  std::memcpy(from.data(), &address, msg.msg_namelen);
  from.resize(msg.msg_namelen);
  got.kind = Received::Kind::datagram;
  got.size = static_cast<std::size_t>(n);
  got.segment = got.size;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      if (size > 0) got.segment = static_cast<std::size_t>(size);
    }
  }
  return got;
}

Sent send(NativeSocket fd, const std::uint8_t* data, std::size_t size, std::size_t segment,
          const asio::ip::udp::endpoint& to) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (segment > 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
  }
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return Sent::all;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Sent::full;
    if (segment > 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) return Sent::no_segmentation;
    return Sent::lost;
  }
}

}  // namespace kalvreth::net::udp_io
#endif
