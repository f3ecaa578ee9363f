// The interface list on Windows, from the IP helper's adapter table: see
// interfaces.hpp.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it expects.
#include <iphlpapi.h>

#include <cstring>
#include <memory>

#include "net/interfaces.hpp"

namespace kalvreth::net {
namespace {

// Reads everything that is not AF_INET as IPv6, so the caller filters out other families first.
asio::ip::address address_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
  return asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

// The netmask of a prefix length.
asio::ip::address netmask_of(int family, unsigned prefix) {
  if (family == AF_INET) {
    // For a /24, 1 << 8 is 256, minus 1 is 255, and inverted that is 0xFFFFFF00, or 255.255.255.0.
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t bits = prefix == 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFU : ~((1U << (32 - prefix)) - 1));
    return asio::ip::address_v4(bits);
  }
  asio::ip::address_v6::bytes_type bytes{};
  for (unsigned i = 0; i < bytes.size() && prefix > 0; ++i) {
    const unsigned take = prefix >= 8 ? 8 : prefix;
    // Each byte takes up to 8 bits of the prefix: a /60 gives seven bytes of 0xFF, then 0xFF << 4
    // cut to 0xF0, and the rest stay zero.
    bytes[i] = static_cast<unsigned char>(0xFF << (8 - take));
    prefix -= take;
  }
  return asio::ip::address_v6(bytes);
}

}  // namespace

std::vector<InterfaceAddress> up_interface_addresses() {
  std::vector<InterfaceAddress> out;
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // A first guess; when the buffer is too small, the call stores the size it needs here and the
  // next attempt allocates that much.
  ULONG size = 16 * 1024;
  std::unique_ptr<std::byte[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the size query and the read.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<std::byte[]>(size);
    rc =
        ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  // Also covers a table that still did not fit after four attempts; the result is then an empty
  // list.
  if (rc != NO_ERROR) return out;
  // The entries and their addresses point into `buffer`, which must outlive this loop. address_of
  // copies the bytes, so the returned list does not depend on it.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* sa = unicast->Address.lpSockaddr;
      if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      InterfaceAddress entry;
      entry.address = address_of(sa);
      entry.netmask = netmask_of(sa->sa_family, unicast->OnLinkPrefixLength);
      // An all-ones MTU means that the system gives none, which InterfaceAddress expresses as 0.
      entry.mtu = adapter->Mtu == static_cast<ULONG>(-1) ? 0 : adapter->Mtu;
      entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      // The system's flag says that multicast is missing, so the test is inverted.
      entry.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace kalvreth::net
#endif
