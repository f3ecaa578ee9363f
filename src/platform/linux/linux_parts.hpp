// Internal to the Linux platform (src/platform/linux/ and its tests): the pieces
// that make_native_platform() puts together. Services use platform.hpp only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/platform.hpp"

namespace kalvreth::platform::linux_impl {

// --- Known folders (read from the environment at every call) ---

// $HOME when set, else the password database entry of the current user.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when set and absolute, else ~/.local/share.
std::optional<std::filesystem::path> xdg_data_home();
// $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR line of user-dirs.dirs, else ~/Documents.
std::optional<std::filesystem::path> xdg_documents_dir();
// The value of the XDG_DOCUMENTS_DIR line of a user-dirs.dirs text ("$HOME/..."
// or an absolute path, quoted), or nothing when the text has no usable line.
std::optional<std::filesystem::path> parse_user_dirs_documents(const std::string& text,
                                                               const std::filesystem::path& home);

// --- Child processes ---

enum class ChildOutput {
  Capture,  // standard output comes back through a pipe
  Discard,  // standard output goes to /dev/null (for programs that leave background children behind)
};

// Starts `program` (searched in PATH) with the separate arguments, standard
// input and error on /dev/null, waits for it and returns its exit code
// (128 + signal number when a signal ended it). Error: the system's text when
// it cannot be started.
Result<ProcessOutput> spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                                     ChildOutput output);

class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;
};

// --- Process list ---

// For every process folder under `proc_root`: its comm and the last component
// of its argv[0]. Processes that end while being read are skipped.
std::vector<std::string> process_names_from(const std::filesystem::path& proc_root);

// --- Folder notifier ---

Result<std::unique_ptr<FolderNotifier>> create_inotify_notifier(Platform::ChangeHandler handler);

}  // namespace kalvreth::platform::linux_impl
