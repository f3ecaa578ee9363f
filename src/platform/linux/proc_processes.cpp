// The process list on Linux, read from /proc: each process's comm and the
// last component of its argv[0].
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/text.hpp"
#include "platform/linux/linux_parts.hpp"

namespace kalvreth::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// The files under /proc/<pid> are small; a failure means the process is gone.
std::optional<std::string> read_proc_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return content;
}

bool is_pid_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// argv[0] is the text up to the first NUL of cmdline. A game run under a
// compatibility layer shows its Windows path there ("Z:\games\eurotrucks2.exe"),
// so both separators end a component.
std::string program_name_of(const std::string& cmdline) {
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  const auto last_separator = argv0.find_last_of("/\\");
  return last_separator == std::string::npos ? argv0 : argv0.substr(last_separator + 1);
}

}  // namespace

std::vector<std::string> process_names_from(const fs::path& proc_root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& process_dir = it->path();
    if (!is_pid_name(process_dir.filename().string())) continue;
    auto comm = read_proc_file(process_dir / "comm");
    auto cmdline = read_proc_file(process_dir / "cmdline");
    if (!comm || !cmdline) continue;  // ended while we looked
    std::string own_name = text::trim(*comm);
    std::string program = program_name_of(*cmdline);
    if (!own_name.empty()) names.push_back(own_name);
    if (!program.empty() && program != own_name) names.push_back(std::move(program));
  }
  return names;
}

}  // namespace kalvreth::platform::linux_impl
