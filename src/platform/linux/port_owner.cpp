// The owner of a UDP port on Linux: the socket tables of /proc/net give the
// socket inodes bound to the port, the descriptor links of /proc/<pid>/fd give
// the process that holds one of them.
#include "platform/linux/port_owner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <set>
#include <system_error>
#include <thread>

#include "common/text.hpp"

namespace kalvreth::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return content;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <class T>
std::optional<T> parse_number(std::string_view s, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The process folders of `proc_root`, lowest id first.
std::vector<std::uint32_t> process_ids(const fs::path& proc_root) {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return pids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto pid = parse_number<std::uint32_t>(it->path().filename().string(), 10)) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool holds_one_of(const fs::path& fd_dir, const std::set<std::string>& targets) {
  std::error_code ec;
  fs::directory_iterator it(fd_dir, ec);
  if (ec) return false;  // ended meanwhile, or not ours to look at
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && targets.count(target.native())) return true;
  }
  return false;
}

// True once the process is gone or only a zombie is left of it.
bool has_ended(std::uint32_t pid) {
  const auto stat = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;
  // "pid (comm) S ...": the name may contain anything, so the state follows the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

std::vector<std::uint64_t> udp_socket_inodes(std::string_view table, std::uint16_t port) {
  // Each entry: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
  // retrnsmt uid timeout inode ...", addresses as hex "ADDRESS:PORT".
  std::vector<std::uint64_t> inodes;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const auto fields = split_blanks(table.substr(start, end - start));
    start = end + 1;
    if (fields.size() < 10) continue;
    const std::string_view local = fields[1];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto local_port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
    const auto inode = parse_number<std::uint64_t>(fields[9], 10);
    // Inode 0: a socket that no descriptor refers to any more.
    if (local_port && inode && *local_port == port && *inode != 0) inodes.push_back(*inode);
  }
  return inodes;
}

std::optional<std::uint32_t> pid_holding_socket(const fs::path& proc_root, const std::vector<std::uint64_t>& inodes) {
  if (inodes.empty()) return std::nullopt;
  std::set<std::string> targets;
  for (const auto inode : inodes) targets.insert("socket:[" + std::to_string(inode) + "]");
  for (const auto pid : process_ids(proc_root)) {
    if (holds_one_of(proc_root / std::to_string(pid) / "fd", targets)) return pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> udp_port_owner_from(const fs::path& proc_root, std::uint16_t port) {
  // Both tables: an IPv6 socket on "::" without IPV6_V6ONLY holds the IPv4 port too.
  std::vector<std::uint64_t> inodes;
  for (const char* table : {"udp", "udp6"}) {
    if (auto text = read_small_file(proc_root / "net" / table)) {
      const auto found = udp_socket_inodes(*text, port);
      inodes.insert(inodes.end(), found.begin(), found.end());
    }
  }
  return pid_holding_socket(proc_root, inodes);
}

std::optional<std::string> process_name_from(const fs::path& proc_root, std::uint32_t pid) {
  auto comm = read_small_file(proc_root / std::to_string(pid) / "comm");
  if (!comm) return std::nullopt;
  std::string name = text::trim(*comm);
  if (name.empty()) return std::nullopt;
  return name;
}

Status kill_with_sigkill(std::uint32_t pid) {
  // kill(0) or a negative pid_t would signal a whole process group.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return Error{std::system_category().message(ESRCH)};
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return Error{std::system_category().message(errno)};
  // The signal is delivered asynchronously; the caller tests the port next, so
  // wait (briefly) until the process has let go of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!has_ended(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok_status();
}

}  // namespace kalvreth::platform::linux_impl
