// Internal to src/net: the one bridge to libtorrent. A libtorrent session that
// is a mainline DHT node and nothing else, behind plain types (libtorrent's
// Boost.Asio and the project's standalone Asio cannot share a translation
// unit). libtorrent appears in dht_session.cpp only; dht_node.cpp and
// dht_discovery.cpp use this class.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kalvreth::net::detail {

struct DhtSessionConfig {
  // The UDP address; port 0: the system chooses.
  std::string listen_ip = "0.0.0.0";
  std::uint16_t listen_port = 0;
  // "host:port" routers: asked during the bootstrap, never in the routing table.
  std::vector<std::string> routers;
  // Nodes pinged at the start (they enter the routing table when they answer).
  std::vector<std::pair<std::string, std::uint16_t>> peers;
  // libtorrent keeps one node per IP and per /24; labs on loopback addresses
  // turn that off. The product never does.
  bool restrict_ips = true;
  // A saved routing table (from save_state).
  std::vector<char> state;
  // Whether events are wanted at all (a lab node reads none but stats).
  bool events = true;
};

struct DhtEvent {
  enum class Kind { item, put, bootstrap, stats, direct_response, external_address, socket };
  Kind kind = Kind::stats;
  // item, put: the mutable item's key, salt, sequence number, signature.
  std::array<std::uint8_t, 32> key{};
  std::string salt;
  std::int64_t seq = 0;
  std::array<std::uint8_t, 64> signature{};
  // item: the bencoded value (nullopt: the lookup found none); the lookup's
  // end. direct_response: the bencoded response (nullopt: none came).
  std::optional<std::vector<std::uint8_t>> value;
  bool authoritative = false;
  // put: how many nodes stored it. stats: nodes in the routing table.
  int count = 0;
  // external_address: the IP address that the DHT nodes answering us agree
  // they see our queries come from. socket: a failure of one of the
  // session's sockets (libtorrent's message).
  std::string address;
};

class DhtSession {
 public:
  // Error: the bind's failure ("DHT cannot bind 10.0.0.1:6881: ...").
  static Result<std::unique_ptr<DhtSession>> start(const DhtSessionConfig& config);
  ~DhtSession();
  DhtSession(const DhtSession&) = delete;
  DhtSession& operator=(const DhtSession&) = delete;

  std::uint16_t port() const;
  void add_node(const std::string& ip, std::uint16_t port);
  // BEP 44 mutable get; the answers come as item events.
  void get(const std::array<std::uint8_t, 32>& key, const std::string& salt);
  // BEP 44 mutable put. `fill` runs on libtorrent's thread with the highest
  // sequence number the DHT holds and sets the sequence number, the bencoded
  // value and its signature. The outcome comes as a put event.
  using Fill = std::function<void(std::int64_t& seq, std::vector<std::uint8_t>& value,
                                  std::array<std::uint8_t, 64>& signature)>;
  void put(const std::array<std::uint8_t, 32>& key, const std::string& salt, Fill fill);
  // A raw query (bencoded dictionary with "q" and "a") to one node; the
  // answer comes as a direct_response event. Tests.
  void direct_request(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& query);
  // A stats event follows.
  void post_stats();
  // Waits up to `wait` for events.
  std::vector<DhtEvent> wait_events(std::chrono::milliseconds wait);
  // The routing table, for the next start.
  std::vector<char> save_state();

  // BEP 44's target of a mutable item: SHA-1 of the key and the salt.
  static std::array<std::uint8_t, 20> item_target(const std::array<std::uint8_t, 32>& key, const std::string& salt);
  // libtorrent's ed25519_create_keypair(seed): the public key.
  static std::array<std::uint8_t, 32> public_key_of_seed(const std::array<std::uint8_t, 32>& seed);

 private:
  struct Impl;
  explicit DhtSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvreth::net::detail
