// Firewall rules: see firewall.hpp.
#include "services/firewall.hpp"

#include <cstdio>

#include "services/app.hpp"

namespace kalvreth::firewall {
namespace {

NetshArgs delete_rule(std::string_view name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(name)};
}

// The rule names the node's fixed port, not the port a second instance bound.
NetshArgs add_rule(std::string_view name, std::string_view protocol) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + std::string(name),
          "dir=in",
          "action=allow",
          "protocol=" + std::string(protocol),
          "localport=58364"};
}

}  // namespace

std::vector<NetshArgs> install_commands() {
  return {delete_rule(UDP_RULE_NAME), delete_rule(TCP_RULE_NAME), add_rule(UDP_RULE_NAME, "UDP"),
          add_rule(TCP_RULE_NAME, "TCP")};
}

std::vector<NetshArgs> remove_commands() {
  return {delete_rule(UDP_RULE_NAME), delete_rule(TCP_RULE_NAME)};
}

void run_netsh(platform::ProcessRunner& runner, const std::vector<NetshArgs>& commands) {
  for (const auto& args : commands) {
    // The outcome is deliberately dropped: the program runs the same with or
    // without the rules, and asks for no administrator rights to add them.
    (void)runner.run_attached(std::string(NETSH), args);
  }
}

void install_rules([[maybe_unused]] App& app) {
#ifdef _WIN32
  run_netsh(app.platform.process_runner(), install_commands());
#endif
}

void remove_rules([[maybe_unused]] App& app) {
#ifdef _WIN32
  run_netsh(app.platform.process_runner(), remove_commands());
#endif
  const std::string line = std::string(CLOSING_LINE) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace kalvreth::firewall
