// kalvreth-relay: a relay server for nodes that cannot reach each other
// directly. It registers nodes by their proven node id, passes their calls
// and forwards their packets, within per-client bounds; it never announces
// itself on a local network. Given --dht, it is also a DHT node (DHT only,
// no relay traffic on it): a stable address other nodes can bootstrap from.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/relay_options.hpp"
#include "app/stop_control.hpp"
#include "common/utf8_path.hpp"
#include "net/endpoint.hpp"
#if KALVRETH_DHT
#include "net/dht_node.hpp"
#endif
#include "net/relay_server.hpp"
#include "platform/console.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kalvreth-relay --listen IP:PORT [--key-file FILE] [--allow FILE] [--rate KIB_PER_S]\n"
    "                      [--max-clients N] [--calls-per-minute N] [--handshakes-per-second N]\n"
#if KALVRETH_DHT
    "                      [--dht IP:PORT [--dht-peer IP:PORT]... [--dht-open-routing]]\n"
#endif
    "  --listen IP:PORT             UDP address to serve on (port 0: any free port)\n"
    "  --key-file FILE              the relay's identity, created when missing (default kalvreth-relay.key)\n"
    "  --allow FILE                 only these node ids may register: one a line, '#' comments\n"
    "  --rate KIB_PER_S             what each client may have forwarded (default 1024)\n"
    "  --max-clients N              clients registered at once (default 1024)\n"
    "  --calls-per-minute N         calls each client may place (default 60)\n"
    "  --handshakes-per-second N    new connections from one address (default 20)\n"
#if KALVRETH_DHT
    "  --dht IP:PORT                also run a DHT node on this UDP address (port 0: any free port)\n"
    "  --dht-peer IP:PORT           another DHT node to ping at the start (may be repeated)\n"
    "  --dht-open-routing           allow DHT nodes that share an IP or a /24 (loopback labs only)\n"
#endif
    ;

}  // namespace

int main(int argc, char** argv) {
  using namespace kalvreth;
  const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  auto options = lib::parse_relay_arguments(args, KALVRETH_DHT != 0);
  if (!options.ok()) {
    std::fprintf(stderr, "kalvreth-relay: %s\n%s", options.error().c_str(), kUsage);
    return 2;
  }

  // First of all: from here on a stop signal starts an orderly stop.
  lib::StopControl stop;
  platform::ignore_broken_pipes();

  auto key = net::load_or_create_key_file(options->key_file);
  if (!key.ok()) {
    std::fprintf(stderr, "kalvreth-relay: key file %s: %s\n", path_to_utf8(options->key_file).c_str(),
                 key.error().c_str());
    return 1;
  }
  net::RelayServerOptions relay;
  if (options->allow_file) {
    auto allowed = lib::read_allow_list(*options->allow_file);
    if (!allowed.ok()) {
      std::fprintf(stderr, "kalvreth-relay: --allow %s\n", allowed.error().c_str());
      return 1;
    }
    relay.allow = [ids = std::make_shared<const std::set<net::NodeId>>(std::move(allowed).value())](
                      const net::NodeId& id) { return ids->contains(id); };
  }
  relay.rate_bytes_per_second = options->rate_kib_per_second * 1024;
  relay.max_clients = options->max_clients;
  relay.calls_per_minute = options->calls_per_minute;

  net::EndpointOptions endpoint_options(key.value());
  endpoint_options.bind_address = options->listen;
  endpoint_options.local_discovery = std::nullopt;  // a relay is found by its address, never on a LAN
  endpoint_options.handshakes_per_address_per_second = options->handshakes_per_second;
  // The relay writes only short control messages on its streams: a client
  // that reads none of them can make it hold little.
  endpoint_options.connection_send_budget = 64 << 10;

  runtime::Runtime runtime;
  int exit_code = 0;
  {
    auto endpoint = net::Endpoint::bind(std::move(endpoint_options));
    if (!endpoint.ok()) {
      std::fprintf(stderr, "kalvreth-relay: cannot listen on %s:%u: %s\n",
                   options->listen.address().to_string().c_str(), unsigned(options->listen.port()),
                   endpoint.error().c_str());
      exit_code = 1;
    } else {
#if KALVRETH_DHT
      std::unique_ptr<net::DhtNode> dht;
      if (options->dht) {
        net::DhtNodeOptions dht_options;
        dht_options.listen = *options->dht;
        dht_options.peers = options->dht_peers;
        dht_options.restrict_ips = !options->dht_open_routing;
        auto started = net::DhtNode::start(std::move(dht_options));
        if (!started.ok()) {
          std::fprintf(stderr, "kalvreth-relay: --dht: %s\n", started.error().c_str());
          exit_code = 1;
        } else {
          dht = std::move(started).value();
        }
      }
#endif
      if (exit_code == 0) {
        auto server = net::RelayServer::create(std::move(relay));
        server->serve(endpoint.value(), runtime.executor());
        const auto bound = endpoint.value()->local_address();
        std::printf("Relay %s on %s:%u\n", endpoint.value()->node_id().to_string().c_str(),
                    bound.address().to_string().c_str(), unsigned(bound.port()));
#if KALVRETH_DHT
        if (dht) {
          const auto dht_bound = dht->address();
          std::printf("DHT on %s:%u\n", dht_bound.address().to_string().c_str(), unsigned(dht_bound.port()));
        }
#endif
        std::fflush(stdout);
        stop.watch_signals([&stop] { stop.begin([] {}, 0); });
        stop.wait_until_begun();
      }
      endpoint.value()->close();
#if KALVRETH_DHT
      dht.reset();  // libtorrent's session ends here, before the runtime
#endif
    }
  }
  stop.begin([] {}, exit_code);
  // Sessions refer to the endpoint's connections: end them before it goes.
  runtime.stop();
  stop.finish();
  return exit_code;
}
