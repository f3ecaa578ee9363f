// Interoperability with an independent QUIC implementation: Debian's ngtcp2
// example programs (packages ngtcp2-server and ngtcp2-client), which speak
// only ALPN "h3". Our endpoint completes handshakes with them in both roles,
// pins the server's key to the dialled id, learns the client's id from its
// certificate, and follows (or sends) a Retry for address validation.
// Skipped when the programs are not installed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "net/tls_context.hpp"
#include "net_test_util.hpp"
#include "support/hostile_peer.hpp"
#include "support/temp_dir.hpp"

// Runs the ngtcp2 programs as child processes against in-process endpoints and judges each
// handshake by the connection's ids, by the error text or by the child's captured output. Keys are
// generated per test, written as PEM files and passed on the child's command line, so the test
// knows which id the other side must show. When our side is the server, the "h3" handler records
// ids on the runtime's threads in a mutex-guarded vector that the test thread polls. A child has
// to be started after its key files are written.
extern char** environ;

namespace kalvreth::net {
namespace {

using namespace testing;  // the net test helpers
using ::testing::HasSubstr;

// Absolute paths are needed because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kServer = "/usr/sbin/gtlsserver";
constexpr const char* kClient = "/usr/bin/gtlsclient";

// Port 0 lets the kernel pick an unused port. The socket closes on return, which frees the number
// for the child to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(kLoopback, 0));
  return s.local_endpoint().port();
}

// A child program, killed when the test ends.
class Child {
 public:
  // argv holds pointers into the strings of args, which is taken by value and so stays alive until
  // posix_spawn has returned. The list must end in a null pointer.
  explicit Child(std::vector<std::string> args, const std::filesystem::path& output) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must come after the open of descriptor 1: the actions run in order, and stderr would
    // otherwise be joined to the test's own stdout instead of the output file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // The guard matters: kill with pid -1 signals every process the caller may signal. The waitpid
    // after the kill reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Tells that the spawn succeeded and wait() has not reaped the child. A program that has exited
  // by itself still counts as running until then.
  bool running() const { return pid_ > 0; }
  // Waits up to `limit` for the program to end by itself.
  bool wait(std::chrono::milliseconds limit) {
    // Time is counted in sleeps of 20 ms, so a limit of 5 s means up to 250 polls.
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The pid is free for reuse once reaped, so forgetting it keeps the destructor from
        // killing an unrelated process.
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

struct PemFiles {
  std::filesystem::path key;
  std::filesystem::path cert;
};

PemFiles write_identity(const SecretKey& key, const kalvreth::testing::TempDir& dir, const std::string& name) {
  auto pem = detail::pem_identity(key);
  // Throws because ASSERT macros need a function returning void; googletest reports the exception
  // as a failure of the test.
  if (!pem.ok()) throw std::runtime_error(pem.error());
  PemFiles f{dir / (name + ".key"), dir / (name + ".crt")};
  kalvreth::testing::write_file(f.key, pem->private_key);
  kalvreth::testing::write_file(f.cert, pem->certificate);
  return f;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServer) || !std::filesystem::exists(kClient)) {
      // A skip in SetUp keeps the test body from running, so no test tries to spawn a missing
      // program.
      GTEST_SKIP() << "ngtcp2-server / ngtcp2-client not installed";
    }
  }
  runtime::Runtime rt{2, 1};
  kalvreth::testing::TempDir dir;
};

TEST_F(Interop, OurClientPinsTheKeyOfAnIndependentServer) {
  const SecretKey server_key = generate_secret_key().value();
  const auto files = write_identity(server_key, dir, "server");
  const std::uint16_t port = free_port();
  Child server({kServer, "--quiet", "127.0.0.1", std::to_string(port), files.key.string(), files.cert.string()},
               dir / "server.out");
  ASSERT_TRUE(server.running());
  std::this_thread::sleep_for(300ms);  // let it bind

  auto ours = bind_or_die(loopback_options());
  const asio::ip::udp::endpoint at(kLoopback, port);
  ours->address_book().add_manual(server_key.public_key(), at);
  auto conn = rt.block_on(ours->connect(server_key.public_key(), "h3"));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->remote_node_id(), server_key.public_key());
  EXPECT_EQ(conn->alpn(), "h3");

  // The same server dialled as somebody else is refused.
  const NodeId other = generate_secret_key()->public_key();
  // Same address, different id: the dial reaches the same live server, whose certificate still
  // carries server_key.
  ours->address_book().add_manual(other, at);
  auto pinned = rt.block_on(ours->connect(other, "h3"));
  ASSERT_FALSE(pinned.ok());
  // Matching the text keeps a time-out or another failure from passing as a refusal over the key.
  EXPECT_THAT(pinned.error(), HasSubstr("not the node that was dialled"));
}

TEST_F(Interop, OurClientFollowsTheRetryOfAnIndependentServer) {
  const SecretKey server_key = generate_secret_key().value();
  const auto files = write_identity(server_key, dir, "server");
  const std::uint16_t port = free_port();
  // --validate-addr: every client must come back with a Retry token first.
  Child server({kServer, "--validate-addr", "127.0.0.1", std::to_string(port), files.key.string(), files.cert.string()},
               dir / "server.out");
  ASSERT_TRUE(server.running());
  std::this_thread::sleep_for(300ms);  // let it bind

  auto ours = bind_or_die(loopback_options());
  ours->address_book().add_manual(server_key.public_key(), asio::ip::udp::endpoint(kLoopback, port));
  auto conn = rt.block_on(ours->connect(server_key.public_key(), "h3"));
  ASSERT_TRUE(conn.ok()) << conn.error() << "\n" << kalvreth::testing::read_file(dir / "server.out");
  EXPECT_EQ(conn->remote_node_id(), server_key.public_key());
  // A successful connect alone would not show that a Retry took place. The server runs without
  // --quiet here because this line is looked for in its output.
  EXPECT_THAT(kalvreth::testing::read_file(dir / "server.out"), HasSubstr("Sending Retry packet"));
}

// The pointers and the moved connection are copied into the coroutine's frame, so the task does
// not depend on the lambda that made it. The vector and mutex must outlive the task.
Task<void> note_and_close(std::vector<std::string>* seen, std::mutex* mu, Connection c) {
  {
    std::lock_guard g(*mu);
    seen->push_back(c.remote_node_id().to_string());
  }
  c.close();
  // Makes the function a coroutine, as it has nothing to await.
  co_return;
}

// Runs the independent client with a fresh identity against `port` and
// checks that the server saw exactly one connection, known by that key.
void expect_client_known_by_its_key(const kalvreth::testing::TempDir& dir, std::uint16_t port,
                                    const std::vector<std::string>& seen, std::mutex& mu) {
  const SecretKey client_key = generate_secret_key().value();
  const auto files = write_identity(client_key, dir, "client");
  Child client({kClient, "--quiet", "--exit-on-all-streams-close", "--timeout=3s", "--key=" + files.key.string(),
                "--cert=" + files.cert.string(), "127.0.0.1", std::to_string(port), "https://127.0.0.1/"},
               dir / "client.out");
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on with its
  // next statement.
  ASSERT_TRUE(client.running());
  // Polls for up to 5 s (250 × 20 ms). The inner block releases the mutex before each sleep, so
  // the handler can get in, and also on break, since locking it again below while held would
  // deadlock.
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard g(mu);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard g(mu);
  // One entry exactly: in the Retry test the replayed handshakes must not show up as connections
  // either.
  ASSERT_EQ(seen.size(), 1u) << kalvreth::testing::read_file(dir / "client.out");
  EXPECT_EQ(seen[0], client_key.public_key().to_string());
}

TEST_F(Interop, AnIndependentClientIsKnownByItsCertificateKey) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto ours = bind_or_die(loopback_options());
  Router r;
  r.accept("h3", [&seen, &mu](Connection c) { return note_and_close(&seen, &mu, std::move(c)); });
  r.start(ours, rt.executor());

  expect_client_known_by_its_key(dir, ours->local_address().port(), seen, mu);
}

TEST_F(Interop, AnIndependentClientFollowsOurRetry) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto ours = bind_or_die(loopback_options());
  Router r;
  r.accept("h3", [&seen, &mu](Connection c) { return note_and_close(&seen, &mu, std::move(c)); });
  r.start(ours, rt.executor());
  // Enough half-open handshakes that every new client is asked for a Retry
  // round trip first.
  auto initials = kalvreth::testing::capture_initials(rt, 40, "h3");
  ASSERT_TRUE(initials.ok()) << initials.error();
  kalvreth::testing::InitialReplay flood(initials.value(), kalvreth::testing::loopback_sources(10), 4);
  flood.send_round(ours->local_address());
  for (int i = 0; i < 250 && ours->stats().retries_sent == 0; ++i) std::this_thread::sleep_for(20ms);
  // The flood has already raised the counter, so the last check compares with this value rather
  // than with zero.
  const auto retries_before = ours->stats().retries_sent;
  ASSERT_GT(retries_before, 0u);

  expect_client_known_by_its_key(dir, ours->local_address().port(), seen, mu);
  EXPECT_GT(ours->stats().retries_sent, retries_before);
}

TEST_F(Interop, AnIndependentClientWithoutCertificateIsRefused) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto ours = bind_or_die(loopback_options());
  Router r;
  r.accept("h3", [&seen, &mu](Connection c) { return note_and_close(&seen, &mu, std::move(c)); });
  r.start(ours, rt.executor());
  // Neither --key nor --cert is passed, which is the difference from the client in the helper
  // above.
  Child client({kClient, "--quiet", "--timeout=2s", "127.0.0.1", std::to_string(ours->local_address().port()),
                "https://127.0.0.1/"},
               dir / "client.out");
  ASSERT_TRUE(client.running());
  // Without this wait the vector could be empty merely because the client had not tried yet. The 5
  // s bound leaves room for the client's own 2 s time-out.
  client.wait(5s);
  std::lock_guard g(mu);
  // The handler is the sole writer, so an empty vector means that no connection was handed to it.
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace kalvreth::net
