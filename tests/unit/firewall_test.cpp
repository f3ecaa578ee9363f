// Firewall rules: the exact netsh argument vectors and the command lines they
// become on Windows, their order, that outcomes are ignored, that Linux runs
// nothing, and the closing line.
#include "services/firewall.hpp"

#include <gtest/gtest.h>

#include "platform/windows/command_line.hpp"
#include "support/test_app.hpp"

namespace kalvreth {
namespace {

using testing::FakeProcessRunner;
using Args = std::vector<std::string>;

// Each table is the argument vector of one netsh call, without the program name. The element
// starting with "name=" contains spaces but stays a single element here, so quoting is left
// entirely to the step that builds the command line.
const Args DELETE_UDP = {"advfirewall", "firewall", "delete", "rule", "name=Kalvreth P2P (UDP)"};
const Args DELETE_TCP = {"advfirewall", "firewall", "delete", "rule", "name=Kalvreth P2P (TCP)"};
// The name has to be spelled exactly as in the matching delete vector, because deletion selects a
// rule by name alone; a difference would leave the added rule behind on removal.
const Args ADD_UDP = {"advfirewall", "firewall",     "add",          "rule",           "name=Kalvreth P2P (UDP)",
                      "dir=in",      "action=allow", "protocol=UDP", "localport=58364"};
const Args ADD_TCP = {"advfirewall", "firewall",     "add",          "rule",           "name=Kalvreth P2P (TCP)",
                      "dir=in",      "action=allow", "protocol=TCP", "localport=58364"};

// Installing starts with both deletes because netsh adds another rule of the same name instead of
// replacing the first, so repeated installs would otherwise pile up duplicates. Removal is just
// the delete half.
TEST(FirewallTest, CommandTables) {
  EXPECT_EQ(firewall::install_commands(), (std::vector<Args>{DELETE_UDP, DELETE_TCP, ADD_UDP, ADD_TCP}));
  EXPECT_EQ(firewall::remove_commands(), (std::vector<Args>{DELETE_UDP, DELETE_TCP}));
}

TEST(FirewallTest, WindowsCommandLinesKeepEachRuleNameOneArgument) {
  using platform::windows_impl::command_line;
  // Quotes go around the whole element, including "name=", and only where it contains spaces. The
  // raw string needs its own delimiter because the text contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(command_line("netsh", DELETE_UDP), R"x(netsh advfirewall firewall delete rule "name=Kalvreth P2P (UDP)")x");
  EXPECT_EQ(command_line("netsh", ADD_TCP),
            R"x(netsh advfirewall firewall add rule "name=Kalvreth P2P (TCP)" dir=in action=allow protocol=TCP )x"
            "localport=58364");
}

TEST(FirewallTest, RunsEveryCommandInOrderAttachedAndIgnoresFailures) {
  FakeProcessRunner runner;
  // netsh refused (no administrator rights), missing, and a rule not found:
  // none of them stops the next command.
  int call = 0;
  // The counter selects the answer by position: the first call fails to start, while the later
  // ones start and return exit code 1. Both kinds of failure are therefore covered in a single
  // run.
  runner.respond = [&call](const FakeProcessRunner::Call&) -> Result<platform::ProcessOutput> {
    switch (call++) {
      case 0:
        return Error{"The system cannot find the file specified. (os error 2)"};
      case 1:
        return platform::ProcessOutput{"No rules match the specified criteria.", 1};
      default:
        return platform::ProcessOutput{"The requested operation requires elevation (Run as administrator).", 1};
    }
  };
  firewall::run_netsh(runner, firewall::install_commands());
  const auto calls = runner.calls();
  // This stops the test on a wrong count, since the loop below indexes the four expected vectors
  // by call number.
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<Args> expected = {DELETE_UDP, DELETE_TCP, ADD_UDP, ADD_TCP};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].program, "netsh");
    EXPECT_EQ(calls[i].args, expected[i]);
    EXPECT_TRUE(calls[i].attached) << "netsh shares the program's standard streams";
  }
}

#ifndef _WIN32
TEST(FirewallTest, LinuxRunsNothingAndStillPrintsTheClosingLine) {
  testing::TestApp t;
  // Runs before the capture starts, so anything it prints stays out of the text compared below,
  // while the check for an empty call list still covers both functions.
  firewall::install_rules(t.app);
  ::testing::internal::CaptureStdout();
  firewall::remove_rules(t.app);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "[SYS] App Closing. Firewall Cleaned.\n");
  EXPECT_TRUE(t.platform.runner.calls().empty());
  // Not an engine-log line.
  EXPECT_TRUE(t.recorder.log_messages().empty());
}
#endif

}  // namespace
}  // namespace kalvreth
