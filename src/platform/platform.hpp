// The one interface to the operating system for everything that differs
// between Windows and Linux: known folders, child processes, the process
// list, the folder notifier, the path opener and the owners of UDP ports.
// Services talk to this interface; tests hand them a fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.hpp"

namespace kalvreth::platform {

struct ProcessOutput {
  std::string standard_output;
  int exit_code = 0;
};

// Starts a program with separate arguments (no shell parsing on our side),
// without a console window, waits for it and collects its standard output.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Error: the system's text when the program cannot be started.
  virtual Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
  // The same, but the child shares this process's standard streams (nothing
  // is captured); returns its exit code. The default runs `run` and drops the
  // output, which is what a platform without inherited streams can offer.
  virtual Result<int> run_attached(const std::string& program, const std::vector<std::string>& args) {
    auto output = run(program, args);
    if (!output.ok()) return std::move(output).take_error();
    return output->exit_code;
  }
};

// One notification of the folder notifier: either an error text, or the paths
// that changed (kind of change not reported).
struct FolderChange {
  std::optional<std::string> error;
  std::vector<std::filesystem::path> paths;
};

// Non-recursive folder watches; the handler runs on the notifier's own thread.
// Destroying the notifier ends every watch and joins that thread.
class FolderNotifier {
 public:
  virtual ~FolderNotifier() = default;
  // Adds a watch on the folder's own entries. Errors are returned but callers
  // may ignore them.
  virtual Status watch(const std::filesystem::path& folder) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The user's roaming application-data folder (Linux: $XDG_DATA_HOME, default
  // ~/.local/share), or nothing when it cannot be determined.
  virtual std::optional<std::filesystem::path> roaming_app_data() = 0;
  // The user's documents folder (Linux: XDG documents folder, default ~/Documents).
  virtual std::optional<std::filesystem::path> documents() = 0;
  // Further game data folders native to the platform, tried after the
  // documents folder (Linux: $XDG_DATA_HOME). Empty on Windows.
  virtual std::vector<std::filesystem::path> extra_game_data_roots() = 0;
  // The folder of the running executable.
  virtual std::optional<std::filesystem::path> executable_dir() = 0;

  virtual ProcessRunner& process_runner() = 0;
  // Names of the running processes: each process's own name and the last
  // component of its program path (both "/" and "\" separate components),
  // so a game started under a compatibility layer is seen by its .exe name.
  virtual std::vector<std::string> running_process_names() = 0;

  using ChangeHandler = std::function<void(const FolderChange&)>;
  virtual Result<std::unique_ptr<FolderNotifier>> create_notifier(ChangeHandler handler) = 0;

  // Opens a folder or file with the system's default handler.
  virtual Status open_path(const std::string& path) = 0;

  // The process holding UDP port `port` (IPv4 or IPv6, any local address), or
  // nothing when no process visible to this one holds it.
  virtual std::optional<std::uint32_t> udp_port_owner(std::uint16_t port) = 0;
  // The name of a running process, or nothing when it cannot be read.
  virtual std::optional<std::string> process_name(std::uint32_t pid) = 0;
  // Ends a process at once, without asking it. Error: the system's text.
  virtual Status kill_process(std::uint32_t pid) = 0;
  // This process's own id.
  virtual std::uint32_t current_pid() = 0;

  // Bytes that this program may still write on the file system that holds
  // `folder` (space reserved for the administrator not counted). The same
  // call serves both systems; tests replace it. Error: the system's text.
  virtual Result<std::uint64_t> free_space(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(folder, ec);
    if (ec) return Error{ec.message()};
    return static_cast<std::uint64_t>(info.available);
  }
};

// The platform this program was built for.
std::unique_ptr<Platform> make_native_platform();

}  // namespace kalvreth::platform
