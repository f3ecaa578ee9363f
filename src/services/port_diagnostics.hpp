// Port diagnostics for the Settings view: whether a UDP port can be used and
// which process holds it, and ending that process after checking that it
// really is the holder of the node's port. Windows asks netstat, tasklist and
// taskkill (through cmd where a pipe is needed); Linux reads /proc and sends
// SIGKILL. Both run the same two algorithms over a PortTools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/platform.hpp"

namespace kalvreth::port_diagnostics {

inline constexpr std::uint16_t NODE_PORT = 58364;
// The owner name reported when the port is held by this program itself.
inline constexpr std::string_view OWN_NAME = "Kalvreth";
inline constexpr std::string_view PID_MISMATCH = "[NET] Security block: PID mismatch.";
inline constexpr std::string_view KILL_FAILED = "[NET] Kill process failed.";

struct PortStatus {
  std::uint16_t port = 0;
  // The port this program's node is bound to (the tested port while no node runs).
  std::uint16_t active_port = 0;
  bool is_available = false;
  std::optional<std::uint32_t> owner_pid;
  std::optional<std::string> owner_name;
  // The holder is another Kalvreth (an instance that started first): never a
  // program to end from here.
  bool owner_is_kalvreth = false;
};

// {port, active_port, is_available, owner_pid, owner_name, owner_is_kalvreth},
// nulls for absent owners.
Json to_json(const PortStatus& status);

struct PortOwner {
  std::uint32_t pid = 0;
  std::optional<std::string> name;
};

// What both commands need from the system.
class PortTools {
 public:
  virtual ~PortTools() = default;
  virtual std::optional<PortOwner> find_owner(std::uint16_t port) = 0;
  // Error: the text the command reports.
  virtual Status end_process(std::uint32_t pid) = 0;
  virtual std::uint32_t own_pid() = 0;
};

// --- The Windows tools (command lines and the reading of their output) ---

// cmd /C "netstat -ano | findstr :<port>"
std::vector<std::string> netstat_query_args(std::uint16_t port);
// cmd /C "tasklist /FI \"PID eq <pid>\" /NH"
std::vector<std::string> tasklist_pid_args(std::uint32_t pid);
// taskkill /F /PID <pid>
std::vector<std::string> taskkill_args(std::uint32_t pid);

// The last white-space-separated piece of the output (netstat puts the owning
// process id last on each line) as an unsigned 32-bit number ("+" allowed), or
// nothing. Invalid UTF-8 is replaced, never a failure.
std::optional<std::uint32_t> last_piece_as_pid(std::string_view output);
// The first white-space-separated piece of the output, or nothing.
std::optional<std::string> first_piece(std::string_view output);

class WindowsTools final : public PortTools {
 public:
  WindowsTools(platform::ProcessRunner& runner, std::uint32_t own_pid) : runner_(runner), own_pid_(own_pid) {}
  // netstat, then tasklist for the name; a tool that cannot be started means
  // no owner (netstat) or no name (tasklist). Exit codes are not looked at.
  std::optional<PortOwner> find_owner(std::uint16_t port) override;
  // taskkill: the system's text when it cannot be started, KILL_FAILED when
  // it exits non-zero.
  Status end_process(std::uint32_t pid) override;
  std::uint32_t own_pid() override { return own_pid_; }

 private:
  platform::ProcessRunner& runner_;
  std::uint32_t own_pid_;
};

// The platform's own lookups (Linux: /proc). The name is the first word of
// the process name, as on Windows; a failed kill is KILL_FAILED.
class NativeTools final : public PortTools {
 public:
  explicit NativeTools(platform::Platform& platform) : platform_(platform) {}
  std::optional<PortOwner> find_owner(std::uint16_t port) override;
  Status end_process(std::uint32_t pid) override;
  std::uint32_t own_pid() override { return platform_.current_pid(); }

 private:
  platform::Platform& platform_;
};

// The tools of the platform this program was built for.
std::unique_ptr<PortTools> tools_for(platform::Platform& platform);

// --- The two algorithms ---

// True when a UDP socket can be bound to the port on all IPv4 interfaces
// (the socket is closed again at once).
bool can_bind_udp(std::uint16_t port);

// True for the names this program runs under ("kalvreth", "kalvreth-node",
// "Kalvreth.exe"), whatever the letter case.
bool is_kalvreth_name(std::string_view name);

// Free port: available, no owner, no lookup. Taken: the owner is looked up;
// this process counts as available under OWN_NAME. `node_port` is the port
// this program's node runs on (0: none): it becomes `active_port`, and a
// port held by another Kalvreth while this node runs on a port of its own
// counts as available (the second instance works). Never fails.
PortStatus check_port_status_with(PortTools& tools, std::uint16_t port, std::uint16_t node_port = 0);
// Ends the holder of `port` only when it is `pid` (no holder counts as 0);
// otherwise PID_MISMATCH and nothing is run.
Status kill_port_process_with(PortTools& tools, std::uint32_t pid, std::uint16_t port);

// The commands: check_port_status(port), and kill_port_process(pid) on the
// node's port. Blocking: they run child processes or read /proc.
PortStatus check_port_status(platform::Platform& platform, std::uint16_t port, std::uint16_t node_port = 0);
Status kill_port_process_on(platform::Platform& platform, std::uint32_t pid, std::uint16_t port);
inline Status kill_port_process(platform::Platform& platform, std::uint32_t pid) {
  return kill_port_process_on(platform, pid, NODE_PORT);
}

}  // namespace kalvreth::port_diagnostics
