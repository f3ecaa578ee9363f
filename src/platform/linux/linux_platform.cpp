// The Linux platform: XDG known folders, the executable's folder, and the
// pieces of linux_parts.hpp behind the one Platform interface.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/linux/linux_parts.hpp"
#include "platform/linux/port_owner.hpp"

namespace kalvreth::platform {
namespace linux_impl {
namespace {

namespace fs = std::filesystem;

// An environment variable that is set and not empty.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// XDG base-directory variables count only when absolute; a relative value is
// invalid and falls back to the default.
std::optional<fs::path> absolute_env_path(const char* name) {
  auto value = env_value(name);
  if (!value || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> home_from_password_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Expands a leading "$HOME" (alone or followed by "/"); other values pass as given.
std::optional<fs::path> expand_home(const std::string& value, const std::optional<fs::path>& home) {
  const std::string_view prefix = "$HOME";
  if (value.compare(0, prefix.size(), prefix) != 0) return fs::path(value);
  const std::string rest = value.substr(prefix.size());
  if (!rest.empty() && rest[0] != '/') return fs::path(value);
  if (!home) return std::nullopt;
  return fs::path(home->string() + rest);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env_value("HOME")) return fs::path(*home);
  return home_from_password_database();
}

std::optional<fs::path> xdg_data_home() {
  if (auto data_home = absolute_env_path("XDG_DATA_HOME")) return data_home;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> parse_user_dirs_documents(const std::string& text, const fs::path& home) {
  // The file is written by xdg-user-dirs-update: lines of the form
  //   XDG_DOCUMENTS_DIR="$HOME/Documents"
  // where the value is "$HOME" followed by a path, or an absolute path, and a
  // backslash escapes the next character. The last valid line wins.
  std::optional<fs::path> result;
  std::istringstream lines(text);
  std::string line;
  const std::string_view key = "XDG_DOCUMENTS_DIR";
  while (std::getline(lines, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
    i = line.find_first_not_of(" \t", i + key.size());
    if (i == std::string::npos || line[i] != '=') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line[i] != '"') continue;
    ++i;
    std::string value;
    bool closed = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value.push_back(line[i]);
    }
    if (!closed) continue;
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      result = fs::path(home.string() + value.substr(5));
    } else if (!value.empty() && value[0] == '/') {
      result = fs::path(value);
    }
  }
  return result;
}

std::optional<fs::path> xdg_documents_dir() {
  const auto home = home_dir();
  if (auto from_env = env_value("XDG_DOCUMENTS_DIR")) {
    auto expanded = expand_home(*from_env, home);
    if (expanded && expanded->is_absolute()) return expanded;
  }
  if (home) {
    fs::path config_home = absolute_env_path("XDG_CONFIG_HOME").value_or(*home / ".config");
    if (auto text = read_text_file(config_home / "user-dirs.dirs")) {
      if (auto documents = parse_user_dirs_documents(*text, *home)) return documents;
    }
    return *home / "Documents";
  }
  return std::nullopt;
}

namespace {

class LinuxPlatform final : public Platform {
 public:
  std::optional<fs::path> roaming_app_data() override { return xdg_data_home(); }

  std::optional<fs::path> documents() override { return xdg_documents_dir(); }

  // Native Linux builds of the games keep "<game name>/mod" below the data home.
  std::vector<fs::path> extra_game_data_roots() override {
    if (auto data_home = xdg_data_home()) return {*data_home};
    return {};
  }

  std::optional<fs::path> executable_dir() override {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
  }

  ProcessRunner& process_runner() override { return runner_; }

  std::vector<std::string> running_process_names() override { return process_names_from("/proc"); }

  Result<std::unique_ptr<FolderNotifier>> create_notifier(ChangeHandler handler) override {
    return create_inotify_notifier(std::move(handler));
  }

  // xdg-open's output is not captured: the handler it starts may keep the
  // inherited output open for as long as it runs, and nothing would read it.
  Status open_path(const std::string& path) override {
    auto result = spawn_and_wait("xdg-open", {path}, ChildOutput::Discard);
    if (!result) return Error{"[SYS] Cannot open path: " + result.error()};
    if (result->exit_code != 0) {
      return Error{"[SYS] Cannot open path: xdg-open exited with status " + std::to_string(result->exit_code)};
    }
    return ok_status();
  }

  std::optional<std::uint32_t> udp_port_owner(std::uint16_t port) override {
    return udp_port_owner_from("/proc", port);
  }

  std::optional<std::string> process_name(std::uint32_t pid) override { return process_name_from("/proc", pid); }

  Status kill_process(std::uint32_t pid) override { return kill_with_sigkill(pid); }

  std::uint32_t current_pid() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  PosixProcessRunner runner_;
};

}  // namespace
}  // namespace linux_impl

std::unique_ptr<Platform> make_native_platform() {
  return std::make_unique<linux_impl::LinuxPlatform>();
}

}  // namespace kalvreth::platform
