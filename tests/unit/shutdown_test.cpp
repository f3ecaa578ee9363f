// Tests of stopping: long blocking jobs give up once the program is told to
// stop, nothing is logged after that, the close hook runs once, stop signals
// start a stop instead of ending the process, and a stop that some job holds
// up still ends the process in time.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "app/stop_control.hpp"
#include "runtime/stop.hpp"
#include "services/file_scanner.hpp"
#include "services/logger.hpp"
#include "services/port_mapping.hpp"
#include "support/test_app.hpp"

namespace kalvreth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Failure guard for waits; never a timing claim.
constexpr auto kPatience = 10s;

// Gives the calling thread (only it: a network namespace is per thread) a
// namespace of its own whose default route leads into a veth pair that nothing
// listens on: a router search from this thread has a way out and waits its
// whole time for an answer that never comes, and nothing leaves the
// namespace. Commands run from this thread start in the same namespace.
// False where namespaces are not allowed.
bool enter_namespace_with_a_dead_end_route() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip link add dead0 type veth peer name dead1 && ip link set dead1 up && "
                     "ip addr add 10.255.0.1/24 dev dead0 && ip link set dead0 up && "
                     "ip route add default dev dead0") == 0;
}

// Every test leaves the process as it found it: not stopping.
class ShutdownTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime::clear_stop_request(); }
};

void write_bytes(const fs::path& path, std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  testing::write_file(path, data);
}

TEST_F(ShutdownTest, LongBlockingJobsGiveUpOnceAStopIsRequested) {
  testing::TempDir dir;
  const std::uint64_t block = file_scanner::BLOCK_SIZE;
  write_bytes(dir / "big.scs", 3 * block + 100);
  write_bytes(dir / "one_block.scs", block / 2);
  const std::string big = (dir / "big.scs").string();
  const std::string small = (dir / "one_block.scs").string();
  const std::string stopped(runtime::STOPPING_TEXT);

  // The job's error text, or "" when it succeeded.
  struct Case {
    std::string name;
    std::function<std::string()> job;
  };
  const auto error_of = [](const auto& result) { return result.ok() ? std::string() : result.error(); };
  const std::vector<Case> cases = {
      // Two threads share the blocks of a file of several blocks.
      {"file and block hashes", [&] { return error_of(file_scanner::hash_file(big, true)); }},
      {"file and block hashes of one block", [&] { return error_of(file_scanner::hash_file(small, true)); }},
      {"file hash only", [&] { return error_of(file_scanner::hash_file(big, false)); }},
      {"folder scan",
       [&] { return error_of(file_scanner::scan_directory(dir.path().string(), file_scanner::HashMode::WithBlocks)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::clear_stop_request();
    EXPECT_EQ(c.job(), "");
    runtime::request_stop();
    EXPECT_EQ(c.job(), stopped);
  }
}

TEST_F(ShutdownTest, TheRouterSearchEndsAndReportsNothingOnceAStopIsRequested) {
  // Kept alive by the search's thread: a search that never ends fails the
  // test instead of hanging it.
  auto t = std::make_shared<testing::TestApp>();
  port_mapping::Options options;
  options.probe_host = "127.0.0.1";
  options.discovery_wait = 60s;
  auto done = std::make_shared<std::promise<port_mapping::Report>>();
  auto report = done->get_future();
  auto routed = std::make_shared<std::promise<bool>>();
  auto has_route = routed->get_future();
  std::thread([t, options, done, routed] {
    const bool ok = enter_namespace_with_a_dead_end_route();
    routed->set_value(ok);
    if (!ok) return;
    done->set_value(port_mapping::map_port(t->app, *port_mapping::make_upnp_finder(), 58364, options));
  }).detach();
  if (!has_route.get()) GTEST_SKIP() << "needs to create a network namespace (root)";
  // Asked while the search runs, as a stop in the node's first seconds.
  std::this_thread::sleep_for(300ms);
  runtime::request_stop();
  ASSERT_EQ(report.wait_for(kPatience), std::future_status::ready) << "the search went on after the stop";
  EXPECT_EQ(report.get().outcome, port_mapping::Outcome::Unavailable);
  // "[NET] UPnP unavailable (Incompatible router)." would follow the closing line.
  EXPECT_TRUE(t->recorder.log_messages().empty());
}

TEST_F(ShutdownTest, NothingIsLoggedOnceAStopIsRequested) {
  testing::TestApp t;
  fs::create_directories(t.config_dir());
  logger::info(t.app, "[SYS] before");
  runtime::request_stop();
  logger::error(t.app, "[P2P] after");
  EXPECT_EQ(t.recorder.log_messages(), std::vector<std::string>{"[SYS] before"});
  const std::string file = testing::read_file(t.config_dir() / logger::LOG_FILE_NAME);
  EXPECT_NE(file.find("[SYS] before"), std::string::npos);
  EXPECT_EQ(file.find("after"), std::string::npos);
}

TEST_F(ShutdownTest, CloseHookRunsOnceWhoeverCallsIt) {
  testing::TestApp t;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&t] { lib::on_close_requested(t.app); });
  for (auto& caller : callers) caller.join();
  lib::on_close_requested(t.app);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[SYS] App Closing. Firewall Cleaned.\n");
  EXPECT_TRUE(runtime::stop_requested());
}

TEST_F(ShutdownTest, StopSignalStartsTheStopInsteadOfEndingTheProcess) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    lib::StopControl stop;
    std::promise<void> signalled;
    int calls = 0;
    stop.watch_signals([&] {
      if (++calls == 1) signalled.set_value();
    });
    ASSERT_EQ(::raise(sig), 0);
    // A second signal while stopping is not a second stop.
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_EQ(signalled.get_future().wait_for(kPatience), std::future_status::ready);
    stop.finish();
    EXPECT_EQ(calls, 1);
  }
  // Once finished, the signals have their usual effect again.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST_F(ShutdownTest, StopThatEndsInTimeEndsNothingMore) {
  lib::StopControl stop;
  bool last_words = false;
  stop.begin([&] { last_words = true; }, 3, 200ms);
  EXPECT_TRUE(stop.begun());
  EXPECT_TRUE(runtime::stop_requested());
  stop.finish();
  // Past the limit: the process is still here and said nothing.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(last_words);
}

TEST(ShutdownDeathTest, StopThatSomeJobHoldsUpEndsTheProcessAtTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        lib::StopControl stop;
        stop.begin([] { std::fputs("closing line\n", stderr); }, 7, 200ms);
        // A job that never gives up: the program would wait here for ever.
        std::this_thread::sleep_for(60s);
      },
      ::testing::ExitedWithCode(7), "closing line");
}

}  // namespace
}  // namespace kalvreth
