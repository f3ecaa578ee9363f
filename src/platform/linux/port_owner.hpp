// Internal to the Linux platform (and its tests): which process holds a UDP
// port, found from the socket tables and the descriptor folders under /proc,
// the name of a process, and ending one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kalvreth::platform::linux_impl {

// The socket inodes of the entries of a /proc/net/udp or /proc/net/udp6 table
// whose local port is `port`, in table order. Lines that do not parse are skipped.
std::vector<std::uint64_t> udp_socket_inodes(std::string_view table, std::uint16_t port);

// The lowest process id under `proc_root` with an open descriptor on one of the
// sockets, or nothing.
std::optional<std::uint32_t> pid_holding_socket(const std::filesystem::path& proc_root,
                                                const std::vector<std::uint64_t>& inodes);

// Both: the owner of a UDP port as this process's network namespace sees it.
std::optional<std::uint32_t> udp_port_owner_from(const std::filesystem::path& proc_root, std::uint16_t port);

// The process's comm (its name as the kernel keeps it), or nothing.
std::optional<std::string> process_name_from(const std::filesystem::path& proc_root, std::uint32_t pid);

// SIGKILL, then a short wait until the process has ended (a zombie counts as
// ended: its sockets are closed already). Ids that are no single process
// (0, or too large to be one) are refused without sending anything.
Status kill_with_sigkill(std::uint32_t pid);

}  // namespace kalvreth::platform::linux_impl
