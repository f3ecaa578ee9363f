// Watches the two mod folders, waits until a burst of changes has settled,
// refreshes the inventory and tells the interface ("mod-folder-changed").
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth {
struct App;

// Shared between a watcher's change handler and its settle task.
struct WatcherShared {
  std::mutex last_change_mutex;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  std::mutex settle_mutex;
  bool settle_pending = false;
};

// The watcher handle: dropping it ends every watch. A settle task already
// running finishes its cycle and event.
class DirectoryWatcher {
 public:
  DirectoryWatcher(std::unique_ptr<platform::FolderNotifier> notifier, std::shared_ptr<WatcherShared> shared)
      : notifier_(std::move(notifier)), shared_(std::move(shared)) {}

 private:
  std::unique_ptr<platform::FolderNotifier> notifier_;
  std::shared_ptr<WatcherShared> shared_;
};

namespace directory_watcher {

// True when one of the paths is a mod file by extension (scs, zip, txt; any case).
bool is_relevant_change(const std::vector<std::filesystem::path>& paths);

// Watches each existing, non-empty path (non-recursively). Error: the
// notifier's own error when it cannot be created.
Result<std::shared_ptr<DirectoryWatcher>> start_watcher(App& app, const std::vector<std::string>& paths);

// Replaces the watcher in the shared slot. Error: "[SYS] Watcher restart failed".
runtime::Task<Status> update_watcher_paths(App& app, std::vector<std::string> paths);

}  // namespace directory_watcher
}  // namespace kalvreth
