// Shared pieces of the peer-protocol tests: bare client endpoints that dial a
// PeerNode, one raw request per stream, the engine log as (message, type)
// pairs, and writing a configuration file exactly as given (the normal save
// trims peer ids, and the shield must cope with untrimmed files too).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "net/connection.hpp"
#include "net/endpoint.hpp"
#include "net_test_util.hpp"
#include "runtime/runtime.hpp"
#include "services/config_manager.hpp"
#include "services/p2p/node.hpp"
#include "support/peer_nodes.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::p2p::testing {

using namespace std::chrono_literals;
using kalvreth::testing::PeerNode;
using runtime::Task;

using LogLine = std::pair<std::string, std::string>;  // message, log type

inline std::vector<LogLine> log_lines(PeerNode& node) {
  std::vector<LogLine> out;
  for (const auto& e : node.t.recorder.named("engine-log")) {
    out.emplace_back(e.payload["message"].get<std::string>(), e.payload["log_type"].get<std::string>());
  }
  return out;
}

// A peer that is not a node of its own: an endpoint on the loopback address
// that knows where `server` listens.
inline std::shared_ptr<net::Endpoint> client_of(PeerNode& server) {
  auto endpoint = net::testing::bind_or_die(net::testing::loopback_options());
  endpoint->address_book().add_manual(server.node()->node_id(),
                                      asio::ip::udp::endpoint(net::testing::kLoopback, server.node()->port()));
  return endpoint;
}

inline Task<Result<net::Connection>> connect_to(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id,
                                                std::string alpn) {
  auto connecting = endpoint->connect(id, std::move(alpn));
  co_return co_await std::move(connecting);
}

// One request on a new stream of an open connection: the whole reply, or the
// stream's error.
inline Task<Result<std::string>> request_on(net::Connection connection, std::string request) {
  auto opening = connection.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) co_return Error{stream.error()};
  // The server may answer and stop our sending side before our end of
  // stream has gone out (on a busy machine): the reply counts then, as it
  // does for the node's own client.
  auto writing = stream->write_all(request);
  Status sent = co_await std::move(writing);
  if (sent.ok()) {
    auto finishing = stream->finish();
    sent = co_await std::move(finishing);
  }
  auto reading = stream->read_to_end(64u << 20);
  auto reply = co_await std::move(reading);
  if (!reply.ok() && !sent.ok()) co_return Error{sent.error()};
  co_return reply;
}

// Connects for the inventory protocol and sends one request.
inline Task<Result<std::string>> request_once(std::shared_ptr<net::Endpoint> endpoint, net::NodeId id,
                                              std::string request) {
  auto connecting = connect_to(std::move(endpoint), id, std::string(INVENTORY_ALPN));
  auto connection = co_await std::move(connecting);
  if (!connection.ok()) co_return Error{"connect: " + connection.error()};
  auto asking = request_on(std::move(connection).value(), std::move(request));
  co_return co_await std::move(asking);
}

// Writes the configuration file as it is, without the trimming of save_config.
inline void write_config_file(PeerNode& node, const config_manager::Config& config) {
  kalvreth::testing::write_file(config_manager::config_dir(node.app()) / config_manager::CONFIG_FILE_NAME,
                                config_manager::serialise(config));
}

inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace kalvreth::p2p::testing
