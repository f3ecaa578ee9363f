// Transfer speed of the QUIC endpoint in the shape of block downloads: 1 MiB
// request/response exchanges, five in flight, between two endpoints on the
// loopback address, compared with the single-core AES-128-GCM speed of this
// machine measured in the same run (the ceiling of any encrypted transport).
// Also prints the peak memory of the process.
//
//   quic_bench [MiB to download]        (default 1024)
//
// Run it inside a network namespace: bench/quic_bench.sh does.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "net/router.hpp"
#include "runtime/runtime.hpp"

using namespace kalvreth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr int kInFlight = 5;
constexpr const char* kAlpn = "bench/blocks";

// The server side: every stream carries a short request and gets one block.
runtime::Task<void> serve_block(net::Stream s, const std::string* block) {
  auto request = co_await s.read(1024);
  if (!request.ok() || !request.value()) co_return;
  (void)co_await s.write_all(*block);
  (void)co_await s.finish();
}

runtime::Task<void> serve(net::Connection c, const std::string* block) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s.ok()) co_return;
    asio::co_spawn(ex, serve_block(std::move(s).value(), block), asio::detached);
  }
}

struct Progress {
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  int total = 0;
};

// One of the five download lanes: takes the next block number until all are
// fetched.
runtime::Task<void> lane(net::Connection c, Progress* p) {
  for (int i = p->next++; i < p->total; i = p->next++) {
    auto s = co_await c.open_bi();
    bool ok = s.ok();
    if (ok) {
      const std::string request = "DATA|ATS|bench.scs|" + std::to_string(i);
      ok = (co_await s->write_all(request)).ok() && (co_await s->finish()).ok();
    }
    if (ok) {
      auto reply = co_await s->read_to_end(kBlock);
      ok = reply.ok() && reply->size() == kBlock;
    }
    if (!ok) ++p->failed;
    ++p->done;
  }
}

runtime::Task<Result<double>> download(std::shared_ptr<net::Endpoint> client, net::NodeId server, int blocks) {
  auto c = co_await client->connect(server, kAlpn);
  if (!c.ok()) co_return Error{c.error()};
  Progress p;
  p.total = blocks;
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  for (int i = 0; i < kInFlight; ++i) asio::co_spawn(ex, lane(c.value(), &p), asio::detached);
  int last_done = -1;
  auto last_change = Clock::now();
  while (p.done.load() < blocks) {
    co_await runtime::sleep_for(1ms);
    if (p.done.load() != last_done) {
      last_done = p.done.load();
      last_change = Clock::now();
    } else if (Clock::now() - last_change > 10s) {
      co_return Error{"stalled after " + std::to_string(last_done) + " blocks"};
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (p.failed.load() > 0) co_return Error{std::to_string(p.failed.load()) + " blocks failed"};
  co_return seconds;
}

// Single-core AES-128-GCM encryption of QUIC-sized packets (1 400 bytes) and of
// 16 KiB records, in MB/s.
double aes_gcm_speed(std::size_t message) {
  std::vector<std::uint8_t> key(16, 7);
  std::vector<std::uint8_t> nonce(12, 1);
  std::vector<std::uint8_t> in(message, 3);
  std::vector<std::uint8_t> out(message + 16);
  gnutls_datum_t k{key.data(), static_cast<unsigned>(key.size())};
  gnutls_aead_cipher_hd_t h;
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) < 0) return 0;
  std::size_t bytes = 0;
  const auto start = Clock::now();
  double seconds = 0;
  do {
    for (int i = 0; i < 256; ++i) {
      std::size_t out_len = out.size();
      nonce[0]++;
      gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), nullptr, 0, 16, in.data(), in.size(), out.data(),
                                 &out_len);
      bytes += message;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 1.0);
  gnutls_aead_cipher_deinit(h);
  return bytes / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  const double aes_packets = aes_gcm_speed(1400);
  const double aes_records = aes_gcm_speed(16384);

  runtime::Runtime rt(2, 1);
  const std::string block(kBlock, 'k');

  auto make = [] {
    net::EndpointOptions o(net::generate_secret_key().value());
    o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.local_discovery.reset();
    return net::Endpoint::bind(std::move(o));
  };
  auto server = make();
  auto client = make();
  if (!server.ok() || !client.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", (server.ok() ? client.error() : server.error()).c_str());
    return 1;
  }
  net::Router router;
  router.accept(kAlpn, [&block](net::Connection c) { return serve(std::move(c), &block); });
  router.start(server.value(), rt.executor());
  client.value()->address_book().add_manual(server.value()->node_id(), server.value()->local_address());

  auto seconds = rt.block_on(download(client.value(), server.value()->node_id(), mib));
  if (!seconds.ok()) {
    std::fprintf(stderr, "download failed: %s\n", seconds.error().c_str());
    return 1;
  }
  const double mb = static_cast<double>(mib) * kBlock / 1e6;
  const double speed = mb / seconds.value();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto stats = client.value()->stats();
  std::printf("downloaded %d MiB as 1 MiB blocks, %d in flight: %.2f s, %.0f MB/s\n", mib, kInFlight, seconds.value(),
              speed);
  std::printf("AES-128-GCM on one core (GnuTLS): %.0f MB/s on 1400-byte packets, %.0f MB/s on 16 KiB records\n",
              aes_packets, aes_records);
  std::printf("transfer / AES ceiling (1400-byte packets): %.1f %%\n", 100.0 * speed / aes_packets);
  std::printf("client received %.0f MB of UDP payload (overhead %.1f %%)\n", stats.bytes_received / 1e6,
              100.0 * (stats.bytes_received / 1e6 - mb) / mb);
  std::printf("peak resident memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
