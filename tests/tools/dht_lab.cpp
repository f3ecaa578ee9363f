// kalvreth-dht-lab: one lab DHT node for tests and the NAT lab. Runs a
// DHT-only node (net::DhtNode) on the given UDP address, pings the given
// peers, prints "DHT on <ip:port>" once it is bound and runs until it is
// stopped (SIGINT or SIGTERM).
//   kalvreth-dht-lab --listen IP:PORT [--peer IP:PORT]... [--open-routing]
// --open-routing turns libtorrent's one-node-per-/24 rule off, for labs whose
// nodes share a /24 or an address (loopback labs); never on the internet.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/dht_node.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int) {
  stop = 1;
}

bool parse_endpoint(const std::string& text, asio::ip::udp::endpoint& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(text.substr(0, colon), ec);
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (ec || *end != '\0' || port < 0 || port > 65535 || colon + 1 == text.size()) return false;
  out = asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
  return true;
}

constexpr const char* kUsage = "usage: kalvreth-dht-lab --listen IP:PORT [--peer IP:PORT]... [--open-routing]\n";

}  // namespace

int main(int argc, char** argv) {
  kalvreth::net::DhtNodeOptions options;
  bool have_listen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--peer") && i + 1 < argc) {
      asio::ip::udp::endpoint e;
      if (!parse_endpoint(argv[++i], e)) {
        std::fprintf(stderr, "kalvreth-dht-lab: %s needs IP:PORT, not %s\n%s", arg.c_str(), argv[i], kUsage);
        return 2;
      }
      if (arg == "--listen") {
        options.listen = e;
        have_listen = true;
      } else {
        options.peers.push_back(e);
      }
    } else if (arg == "--open-routing") {
      options.restrict_ips = false;
    } else {
      std::fprintf(stderr, "kalvreth-dht-lab: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (!have_listen) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  auto node = kalvreth::net::DhtNode::start(options);
  if (!node.ok()) {
    std::fprintf(stderr, "kalvreth-dht-lab: %s\n", node.error().c_str());
    return 1;
  }
  const auto address = node.value()->address();
  std::printf("DHT on %s:%u\n", address.address().to_string().c_str(), unsigned(address.port()));
  std::fflush(stdout);
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
