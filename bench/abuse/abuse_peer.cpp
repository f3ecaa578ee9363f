// The hostile side of the abuse bench scripts (bench/abuse/*.sh), on the
// project's own transport. Identities come from a seed, so that a script can
// name them in a node's friend list before the node starts.
//
//   abuse_peer id SEED
//       prints the node id of the identity made from SEED
//   abuse_peer info-flood TARGET_ID HOST:PORT FILE [REQUESTS] [HOLD_S]
//       as identity "attacker": REQUESTS (default 100) INFO requests for FILE
//       at once, on ten connections, given up after HOLD_S seconds (default
//       3); meanwhile, as identity "friend", a LIST every 250 ms, each on a
//       new connection as a friend's node makes it. Prints the LIST
//       latencies and how many INFO requests were answered.
//   abuse_peer serve-lies SEED KIND BYTES
//       a lying source on 0.0.0.0:58364 with local discovery, whose LIST
//       reply is BYTES bytes of KIND: nested ("[[[..."), objects
//       ("[{},{},...]"), padded (one good record whose unused key holds
//       "[[],[],...]"), records (the smallest records that read well) or
//       garbage. Prints "ready ID" and serves until stopped.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.hpp"
#include "net/endpoint.hpp"
#include "net/stream.hpp"
#include "runtime/runtime.hpp"
#include "services/file_scanner.hpp"
#include "services/p2p/node.hpp"
#include "services/p2p/protocol.hpp"
#include "support/hostile_source.hpp"

using namespace kalvreth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

net::SecretKey key_from_seed(const std::string& seed) {
  const auto bytes = net::decode_hex(file_scanner::hash_bytes("abuse-peer/" + seed)).value();
  return net::secret_key_from_bytes(bytes).value();
}

std::shared_ptr<net::Endpoint> endpoint_for(const std::string& seed, const net::NodeId& target,
                                            const asio::ip::udp::endpoint& address) {
  net::EndpointOptions options(key_from_seed(seed));
  options.local_discovery.reset();
  auto endpoint = net::Endpoint::bind(std::move(options)).value();
  endpoint->address_book().add_manual(target, address);
  return endpoint;
}

// One request on a new stream; the whole reply or the error.
runtime::Task<Result<std::string>> request_on(net::Connection connection, std::string request) {
  auto opening = connection.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) co_return Error{stream.error()};
  auto writing = stream->write_all(request);
  if (auto w = co_await std::move(writing); !w.ok()) co_return Error{w.error()};
  auto finishing = stream->finish();
  (void)co_await std::move(finishing);
  auto reading = stream->read_to_end(16u << 20);
  co_return co_await std::move(reading);
}

runtime::Task<Result<std::string>> connect_and_ask(std::shared_ptr<net::Endpoint> endpoint, net::NodeId target,
                                                   std::string request) {
  auto connecting = endpoint->connect(target, std::string(p2p::INVENTORY_ALPN));
  auto connection = co_await std::move(connecting);
  if (!connection.ok()) co_return Error{connection.error()};
  auto asking = request_on(connection.value(), std::move(request));
  co_return co_await std::move(asking);
}

int info_flood(const std::string& target_text, const std::string& address_text, const std::string& file, int requests,
               int hold_seconds) {
  const auto target = net::parse_node_id(target_text).value();
  const auto colon = address_text.rfind(':');
  const asio::ip::udp::endpoint address(asio::ip::make_address(address_text.substr(0, colon)),
                                        static_cast<std::uint16_t>(std::stoi(address_text.substr(colon + 1))));
  runtime::Runtime rt(2, 2);
  auto attacker = endpoint_for("attacker", target, address);
  auto good_friend = endpoint_for("friend", target, address);

  // The attack: ten connections, the requests spread over them, all at once.
  std::vector<net::Connection> connections;
  for (int i = 0; i < 10; ++i) {
    auto c = rt.block_on(attacker->connect(target, std::string(p2p::INVENTORY_ALPN)));
    if (!c.ok()) {
      std::fprintf(stderr, "attacker cannot connect: %s\n", c.error().c_str());
      return 1;
    }
    connections.push_back(c.value());
  }
  std::atomic<int> answered{0};
  std::vector<std::future<void>> attack;
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    attack.push_back(std::async(std::launch::async, [&, i] {
      auto reply = rt.block_on(runtime::with_timeout(
          request_on(connections[static_cast<std::size_t>(i) % connections.size()], "INFO|ATS|" + file),
          std::chrono::seconds(hold_seconds)));
      if (reply.ok() && !reply->empty()) ++answered;
    }));
  }

  // The good friend, until the attack has been given up and two seconds more.
  std::vector<double> latencies;
  int failed = 0;
  const auto until = start + std::chrono::seconds(hold_seconds) + 2s;
  while (Clock::now() < until) {
    const auto asked = Clock::now();
    auto reply = rt.block_on(runtime::with_timeout(connect_and_ask(good_friend, target, "LIST|ATS"), 10s));
    const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    if (reply.ok() && !reply->empty()) {
      latencies.push_back(seconds);
    } else {
      ++failed;
      latencies.push_back(seconds);
    }
    std::this_thread::sleep_for(250ms);
  }
  for (auto& a : attack) a.get();
  for (auto& c : connections) c.close();
  std::sort(latencies.begin(), latencies.end());
  const double worst = latencies.empty() ? 0 : latencies.back();
  const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  std::printf("list_max=%.3f list_median=%.3f list_count=%zu list_failed=%d info_answered=%d\n", worst, median,
              latencies.size(), failed, answered.load());
  attacker->close();
  good_friend->close();
  rt.stop();
  return 0;
}

int serve_lies(const std::string& seed, const std::string& kind, std::size_t bytes) {
  namespace lies = testing::lies;
  std::string reply;
  if (kind == "nested") {
    reply = lies::nested_arrays(bytes);
  } else if (kind == "objects") {
    reply = lies::empty_objects(bytes);
  } else if (kind == "padded") {
    reply = lies::padded_record(bytes);
  } else if (kind == "records") {
    reply = lies::minimal_records(bytes);
  } else if (kind == "garbage") {
    reply = lies::garbage(bytes, 1);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  testing::HostileSource::Options options;
  options.key = key_from_seed(seed);
  options.bind = asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), p2p::P2P_PORT);
  options.local_discovery = true;
  testing::HostileSource source(std::move(options));
  source.set_list([reply](const std::string&) { return reply; });
  std::printf("ready %s\n", source.id_text().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "id") {
    std::printf("%s\n", key_from_seed(args[1]).public_key().to_string().c_str());
    return 0;
  }
  if (args.size() >= 4 && args[0] == "info-flood") {
    const int requests = args.size() > 4 ? std::stoi(args[4]) : 100;
    const int hold = args.size() > 5 ? std::stoi(args[5]) : 3;
    return info_flood(args[1], args[2], args[3], requests, hold);
  }
  if (args.size() == 4 && args[0] == "serve-lies") {
    return serve_lies(args[1], args[2], std::stoull(args[3]));
  }
  std::fprintf(stderr,
               "usage: abuse_peer id SEED | info-flood TARGET_ID HOST:PORT FILE [REQUESTS] [HOLD_S] |"
               " serve-lies SEED KIND BYTES\n");
  return 2;
}
