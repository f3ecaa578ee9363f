// A mainline DHT node and nothing else, on a UDP address of the caller's
// choice: the lab DHT of tests and of the NAT lab (kalvreth-dht-lab), and the
// DHT node a relay server may run beside its relay. It answers other nodes,
// stores their BEP 44 items and pings the peers it is given so that they
// enter its routing table. Public header of src/net (no libtorrent in it).
#pragma once

#include <asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kalvreth::net {

struct DhtNodeOptions {
  // Port 0: the system chooses.
  asio::ip::udp::endpoint listen{asio::ip::address_v4::any(), 0};
  // Other DHT nodes, pinged at the start; they enter the routing table.
  std::vector<asio::ip::udp::endpoint> peers;
  // "host:port" routers asked during the bootstrap (never kept in the table).
  std::vector<std::string> routers;
  // libtorrent keeps one node per IP and per /24 of the routing table and of
  // each search; a lab whose nodes share 127.0.0.0/24 or one address turns
  // this off. Nodes on the internet keep it.
  bool restrict_ips = true;
};

class DhtNode {
 public:
  // Error: the bind's failure ("DHT cannot bind 10.0.0.1:6881: ...").
  static Result<std::unique_ptr<DhtNode>> start(DhtNodeOptions options);
  ~DhtNode();
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  // The bound address, with the real port.
  asio::ip::udp::endpoint address() const;
  // Pings another node (it enters the routing table when it answers).
  void add_peer(const asio::ip::udp::endpoint& peer);
  // Nodes in the routing table now (asks the DHT; waits up to a second).
  int routing_table_size();

 private:
  struct Impl;
  explicit DhtNode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvreth::net
