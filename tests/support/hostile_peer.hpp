// A hostile peer on the project's own transport, kept in the test support so
// that every change to the transport can be tried against it. It opens
// streams, sends requests and never reads the replies; and it floods a node
// with client Initials captured from real connection attempts, replayed from
// many source addresses and ports. Tests and benchmarks run it inside a
// private network namespace only.
#pragma once

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "net/connection.hpp"
#include "net/endpoint.hpp"
#include "net/identity.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth::testing {

// The node under attack: its id and UDP address.
struct Target {
  net::NodeId id;
  asio::ip::udp::endpoint address;
};

// ---- streams whose replies are never read

struct UnreadStreamsPlan {
  std::string alpn = "kalvreth/inventory/1";
  std::size_t connections = 1;
  std::size_t streams_per_connection = 100;
  // Sent one per stream, in turn; "{i}" becomes the stream's number (counted
  // over all connections).
  std::vector<std::string> requests = {"DATA|ATS|x.scs|0"};
  // One identity for every connection (a friend's key, say), or a fresh
  // identity per connection (strangers).
  std::optional<net::SecretKey> key;
  // The local address the hostile endpoints bind to.
  asio::ip::address bind = asio::ip::make_address("127.0.0.1");
  std::chrono::milliseconds connect_timeout{5'000};
};

class UnreadStreams {
 public:
  // Connects, opens every stream and sends its request with the end of the
  // stream; never reads. Fails when not one connection could be made.
  static Result<std::unique_ptr<UnreadStreams>> open(runtime::Runtime& rt, const Target& target,
                                                     UnreadStreamsPlan plan);
  // Leaves: closes every stream, connection and endpoint.
  ~UnreadStreams();
  UnreadStreams(const UnreadStreams&) = delete;
  UnreadStreams& operator=(const UnreadStreams&) = delete;

  std::size_t connections() const { return connections_.size(); }
  std::size_t streams() const { return streams_.size(); }
  std::size_t failed_connects() const { return failed_connects_; }

  // What became of the replies, looked at only now (after the attack): each
  // stream is read to its end, waiting at most `per_stream` for it.
  struct Outcomes {
    std::size_t complete = 0;  // the whole reply arrived
    std::size_t reset = 0;     // the node gave up the stream
    std::size_t pending = 0;   // neither, within the wait
    std::size_t bytes = 0;     // reply bytes that arrived in all
  };
  Outcomes read_outcomes(std::chrono::milliseconds per_stream);

  // Leaves at once, as the destructor does.
  void close();

 private:
  explicit UnreadStreams(runtime::Runtime& rt) : rt_(rt) {}
  runtime::Runtime& rt_;
  std::vector<std::shared_ptr<net::Endpoint>> endpoints_;
  std::vector<net::Connection> connections_;
  std::vector<net::Stream> streams_;
  std::size_t failed_connects_ = 0;
};

// ---- replayed client Initials

// The first datagram of `count` real connection attempts by the project's
// own client, caught on a socket of ours before they reach anyone. Each one
// names a fresh destination id, so each opens a handshake of its own at a
// node that receives it. The key pinning of the dialled ids plays no part:
// a server sees no more than the client's first flight.
Result<std::vector<std::string>> capture_initials(runtime::Runtime& rt, std::size_t count, const std::string& alpn);

// Sends captured Initials at a node from many source addresses and ports
// (addresses of the loopback network, so nothing needs forging), and drains
// whatever the node answers.
class InitialReplay {
 public:
  // `sources`: local addresses to send from, each with `ports_per_source`
  // sockets.
  InitialReplay(std::vector<std::string> initials, const std::vector<asio::ip::address>& sources,
                std::size_t ports_per_source);
  ~InitialReplay();
  InitialReplay(const InitialReplay&) = delete;
  InitialReplay& operator=(const InitialReplay&) = delete;

  // Sends every Initial once, each from the next source socket in turn.
  void send_round(const asio::ip::udp::endpoint& target);
  // Sends a round every `interval` on a thread of its own until stop().
  void start(const asio::ip::udp::endpoint& target, std::chrono::milliseconds interval);
  void stop();

  std::size_t sent() const { return sent_; }
  // Datagrams that came back from the node, and how many of them were
  // Retry packets (the node asking the sender to prove its address).
  std::size_t answers() const { return answers_; }
  std::size_t retries() const { return retries_; }

 private:
  void drain();

  struct Sockets;
  std::vector<std::string> initials_;
  std::unique_ptr<Sockets> sockets_;
  std::size_t next_socket_ = 0;
  std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> answers_{0};
  std::atomic<std::size_t> retries_{0};
};

// `count` addresses of the loopback network from 127.0.<third>.1 on:
// sources that are distinct hosts for a node on 127.0.0.1.
std::vector<asio::ip::address> loopback_sources(std::size_t count, unsigned third = 66);

}  // namespace kalvreth::testing
