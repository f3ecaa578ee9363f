// A lying source for the tests and the abuse bench: a peer on the project's
// own transport that speaks the inventory protocol ("kalvreth/inventory/1")
// and answers LIST, INFO and DATA from a script, so a test can hand a node
// records of the wrong size, huge sizes or too many blocks, blocks of the
// wrong length or bytes, oversized, deeply nested or garbage JSON, or
// nothing at all. It runs on its own runtime and endpoint, like another
// computer would; tests run inside a private network namespace.
#pragma once

#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint.hpp"
#include "net/identity.hpp"
#include "runtime/runtime.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth::testing {

class PeerNode;

// What the source answers. An empty reply is what a refusing server sends.
struct HostileScript {
  std::function<std::string(const std::string& game)> list = [](const std::string&) { return std::string(); };
  std::function<std::string(const std::string& game, const std::string& name)> info =
      [](const std::string&, const std::string&) { return std::string(); };
  std::function<std::string(const std::string& game, const std::string& name, std::uint64_t index)> data =
      [](const std::string&, const std::string&, std::uint64_t) { return std::string(); };
};

class HostileSource {
 public:
  struct Options {
    // nullopt: a fresh identity.
    std::optional<net::SecretKey> key;
    // Where it listens: by default a free port of the loopback address.
    asio::ip::udp::endpoint bind{asio::ip::make_address("127.0.0.1"), 0};
    // Announce itself on the local network (for real nodes that find their
    // friends that way); off for tests, which tell nodes its address.
    bool local_discovery = false;
  };

  HostileSource();
  explicit HostileSource(Options options);
  ~HostileSource();
  HostileSource(const HostileSource&) = delete;
  HostileSource& operator=(const HostileSource&) = delete;

  const net::NodeId& id() const;
  std::string id_text() const;
  asio::ip::udp::endpoint address() const;

  // Replaces the whole script, or one answer of it; takes effect from the
  // next request.
  void set_script(HostileScript script);
  void set_list(decltype(HostileScript::list) list);
  void set_info(decltype(HostileScript::info) info);
  void set_data(decltype(HostileScript::data) data);

  // Every request as it arrived (the first read of its stream, at most 1024
  // bytes), in order.
  std::vector<std::string> requests();
  // How many requests began with `verb` ("LIST", "INFO", "DATA").
  std::size_t count(std::string_view verb);

  // Makes `node` know where this source is and, with `as_friend`, lists it
  // among the node's friends.
  void introduce_to(PeerNode& node, bool as_friend = true);

  // What its tasks share (the script and the requests seen).
  struct State;

 private:
  std::shared_ptr<State> state_;
  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<net::Endpoint> endpoint_;
};

// Ready-made lies and the truths they are made from.
namespace lies {

// The record a truthful source sends for `content` named `name`.
file_scanner::ModFile record_of(const std::string& name, std::string_view content);
// A LIST or INFO reply: the records as a compact JSON array.
std::string reply_of(const std::vector<file_scanner::ModFile>& records);
// Block `index` of `content`, as a truthful source serves it.
std::string block_of(std::string_view content, std::uint64_t index);

// `bytes` bytes of "[": nesting without end.
std::string nested_arrays(std::size_t bytes);
// A list of empty objects filling about `bytes` bytes: "[{},{},...]".
std::string empty_objects(std::size_t bytes);
// One record that reads well, padded to about `bytes` by a key no reader
// uses whose value is "[[],[],...]": valid JSON that the reader must skip.
std::string padded_record(std::size_t bytes);
// A list of the smallest records that read well, filling about `bytes`.
std::string minimal_records(std::size_t bytes);
// Seeded bytes that are no JSON at all.
std::string garbage(std::size_t bytes, unsigned seed);

}  // namespace lies

}  // namespace kalvreth::testing
