// Where nodes can be reached: the addresses that discovery services found for
// each node id, with where they came from and how long they stay valid.
// Public header of src/net; thread-safe.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/identity.hpp"

namespace kalvreth::net {

class AddressBook {
 public:
  using Clock = std::chrono::steady_clock;
  using Listener = std::function<void(const NodeId&)>;

  // An address announced on the network is forgotten after this long without
  // a fresh announcement; addresses added by hand stay.
  static constexpr std::chrono::minutes kDiscoveredLifetime{10};
  // Bounds against a flood of valid announcements from made-up ids.
  static constexpr std::size_t kMaxNodes = 4096;
  static constexpr std::size_t kMaxAddressesPerNode = 16;

  // `source` names the discovery service ("manual" never expires).
  void add(const NodeId& id, const asio::ip::udp::endpoint& address, const std::string& source);
  void add_manual(const NodeId& id, const asio::ip::udp::endpoint& address) { add(id, address, "manual"); }
  // Marks `address` of `id` as seen now; false when the book does not hold it.
  bool refresh(const NodeId& id, const asio::ip::udp::endpoint& address);
  std::vector<asio::ip::udp::endpoint> lookup(const NodeId& id);
  void forget(const NodeId& id);

  // Called (on the adding thread, without the book's lock) whenever an id
  // gains an address it did not have.
  std::uint64_t subscribe(Listener listener);
  void unsubscribe(std::uint64_t token);

 private:
  struct Entry {
    asio::ip::udp::endpoint address;
    std::string source;
    Clock::time_point seen;
  };
  void expire_locked(std::vector<Entry>& entries, Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<NodeId, std::vector<Entry>> nodes_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_token_ = 0;
};

}  // namespace kalvreth::net
