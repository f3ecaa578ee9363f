// Inbound firewall rules for the node's port while the program runs. Windows
// has rules to add and remove with netsh; on Linux there is nothing to run,
// and the closing line is printed all the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::firewall {

inline constexpr std::string_view NETSH = "netsh";
inline constexpr std::string_view UDP_RULE_NAME = "Kalvreth P2P (UDP)";
inline constexpr std::string_view TCP_RULE_NAME = "Kalvreth P2P (TCP)";
inline constexpr std::string_view CLOSING_LINE = "[SYS] App Closing. Firewall Cleaned.";

// The arguments of one netsh run, each a separate process argument.
using NetshArgs = std::vector<std::string>;

// Deletes both rules (so that rules left by a run that did not close are
// replaced, never doubled), then adds them again.
std::vector<NetshArgs> install_commands();
// Deletes both rules.
std::vector<NetshArgs> remove_commands();

// Runs each command in order through `runner` with the standard streams
// shared, waiting for each. Without administrator rights netsh fails; that,
// a netsh that cannot be started and a rule that is not there are all ignored.
void run_netsh(platform::ProcessRunner& runner, const std::vector<NetshArgs>& commands);

// Adds the rules and waits for the tools (Windows); nothing on Linux.
void install_rules(App& app);
// Removes the rules (Windows), then prints the closing line on standard
// output (not to the engine log), on every platform.
void remove_rules(App& app);

}  // namespace kalvreth::firewall
