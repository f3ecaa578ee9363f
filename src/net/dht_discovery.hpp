// Discovery beyond the local network: the node publishes where it can be
// reached as a signed record on the BitTorrent mainline DHT (BEP 44 mutable
// item under its node id, salt "kalvreth/addr/1"; see dht_record.hpp), and
// looks up the records of the nodes it dials. It runs its own DHT node on a
// UDP port of its own (libtorrent cannot share the QUIC socket). Public header
// of src/net; the app wires its log, the address book and the endpoint's
// relays in through the options.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "net/discovery.hpp"
#include "net/endpoint.hpp"
#include "net/identity.hpp"
#include "net/interfaces.hpp"

namespace kalvreth::net {

struct DhtDiscoveryOptions {
  // "host:port" routers for the bootstrap (they never enter the routing table).
  std::vector<std::string> bootstrap_nodes;
  // DHT nodes pinged at the start; they do (labs with IP-literal nodes).
  std::vector<asio::ip::udp::endpoint> peers;
  // The DHT's UDP socket: this address, a port the system chooses. Also an
  // address of ours that no interface may list (a record's local address
  // equal to it is never dialled).
  asio::ip::address listen_address = asio::ip::address_v4::any();
  // The routing table is kept here across runs (written atomically at close).
  std::optional<std::filesystem::path> state_file;

  // Where the findings go. Addresses are added with the source "dht".
  std::function<void(const NodeId&, const asio::ip::udp::endpoint&)> add_address;
  std::function<void(const NodeId&, std::vector<RelayAddress>)> set_peer_relays;
  // Told (on the service's thread) of the address the DHT nodes that answer
  // us agree they see us at, whenever it changes.
  std::function<void(const asio::ip::address&)> seen_address;
  // Lines for the engine log ("[NET] DHT ready: 42 nodes", ...).
  std::function<void(const std::string&)> log;
  // This machine's interfaces (a seam for tests).
  std::function<std::vector<InterfaceAddress>()> interfaces = up_interface_addresses;

  // The first record goes out once the first address facts are in (the port
  // mapping's result, a relay registration), at the latest this long after
  // the start.
  std::chrono::milliseconds first_publish_wait{15'000};
  // After a change the record goes out again this soon, but not sooner than
  // change_spacing after the previous put: always within a minute.
  std::chrono::milliseconds change_delay{5'000};
  std::chrono::milliseconds change_spacing{60'000};
  std::chrono::milliseconds republish_interval{30 * 60'000};
  // A put that no DHT node stored is tried again after retry_first,
  // doubling up to retry_max.
  std::chrono::milliseconds retry_first{30'000};
  std::chrono::milliseconds retry_max{5 * 60'000};
  // A finished lookup is reused this long; one that never finishes is given up.
  std::chrono::milliseconds lookup_reuse{60'000};
  std::chrono::milliseconds lookup_limit{60'000};
  // Lookups wait at most this long for the DHT's bootstrap.
  std::chrono::milliseconds bootstrap_wait{30'000};
  // Tests only (labs on loopback addresses): see DhtNodeOptions::restrict_ips.
  bool restrict_ips = true;
};

// The DHT key of a node: libtorrent's ed25519_create_keypair from the seed.
// It equals the node id (checked by a test).
NodeId dht_public_key(const SecretKey& key);

class DhtDiscovery final : public Discovery, public std::enable_shared_from_this<DhtDiscovery> {
 public:
  static constexpr const char* kSource = "dht";
  static constexpr const char* kNoRecord = "no DHT record found";

  // Binds the DHT's socket and starts its thread; the bootstrap goes on in
  // the background. Error: the bind's failure.
  static Result<std::shared_ptr<DhtDiscovery>> start(const SecretKey& key, DhtDiscoveryOptions options);
  ~DhtDiscovery() override;

  // The endpoint's port and addresses (empty: the machine's addresses):
  // the record's local addresses.
  void publish(std::uint16_t port, const std::vector<asio::ip::address>& addresses) override;
  // Starts a lookup of id's record unless one is under way or finished
  // within lookup_reuse. Never waits.
  void resolve(const NodeId& id) override;
  std::string failure(const NodeId& id) override;
  void close() override;

  // The router's external address and the port it forwards to us (UPnP);
  // nullopt: none.
  void set_mapped_address(std::optional<asio::ip::udp::endpoint> mapped);
  // What the relays report (observed addresses, relays we are registered at).
  void set_reachability(const Reachability& reachability);

  // Pings another DHT node (it enters the routing table when it answers).
  void add_dht_node(const asio::ip::udp::endpoint& node);

  // The DHT's own UDP address.
  asio::ip::udp::endpoint local_address() const;
  // Where the DHT nodes that answer us see us (nullopt: they have not said).
  // The record offers it with the endpoint's port to friends who find no
  // relay's view of this node: a router that keeps the port of what goes
  // out, and lets in what comes back to it, forwards that address to us.
  std::optional<asio::ip::address> seen_address() const;
  // The sequence number of the last record that DHT nodes stored; 0: none yet.
  std::int64_t published_sequence() const;

 private:
  struct Impl;
  explicit DhtDiscovery(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kalvreth::net
