// The interface list on POSIX systems: see interfaces.hpp.
#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/interfaces.hpp"

namespace kalvreth::net {
namespace {

// Callers must pass only AF_INET or AF_INET6, because everything that is not AF_INET is read as an
// IPv6 structure.
asio::ip::address address_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The system stores the address in network byte order, while address_v4 takes a host-order
    // number.
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
  // The scope id ties a link-local address to its interface.
  return asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

std::size_t interface_mtu(int fd, const char* name) {
  if (fd < 0) return 0;
  ifreq request{};
  // Copying at most IFNAMSIZ - 1 bytes into a zeroed structure keeps the name terminated.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) return 0;
  return static_cast<std::size_t>(request.ifr_mtu);
}

}  // namespace

std::vector<InterfaceAddress> up_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Serves only as a handle for the MTU query, for IPv6 entries too. If it cannot be opened, the
  // addresses are still listed, with an MTU of 0.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // The list has one entry per address, and an entry may carry no address at all.
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    const int family = i->ifa_addr->sa_family;
    if ((family != AF_INET && family != AF_INET6) || i->ifa_netmask->sa_family != family) continue;
    InterfaceAddress entry;
    entry.address = address_of(i->ifa_addr);
    entry.netmask = address_of(i->ifa_netmask);
    entry.mtu = interface_mtu(fd, i->ifa_name);
    entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    entry.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(entry));
  }
  if (fd >= 0) ::close(fd);
  ::freeifaddrs(list);
  return out;
}

}  // namespace kalvreth::net
#endif
