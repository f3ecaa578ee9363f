// The computer's own network interfaces as the transport needs them: every
// address of an interface that is up, with its netmask, the interface's MTU
// and kind (getifaddrs on Linux, GetAdaptersAddresses on Windows).
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <vector>

namespace kalvreth::net {

struct InterfaceAddress {
  asio::ip::address address;
  asio::ip::address netmask;
  std::size_t mtu = 0;  // 0 when the system does not say
  bool loopback = false;
  bool multicast = false;
};

// IPv4 and IPv6 addresses of the interfaces that are up.
std::vector<InterfaceAddress> up_interface_addresses();

}  // namespace kalvreth::net
