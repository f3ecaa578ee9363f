// The mod-folder watcher and its settle task: see directory_watcher.hpp.
#include "services/directory_watcher.hpp"

#include <system_error>

#include "common/text.hpp"
#include "common/utf8_path.hpp"
#include "services/app.hpp"
#include "services/inventory_manager.hpp"
#include "services/logger.hpp"

namespace kalvreth::directory_watcher {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSettleStep = std::chrono::milliseconds(500);
constexpr auto kQuietPeriod = std::chrono::seconds(1);

// Waits until the folders have been quiet for a second, refreshes the
// inventory and emits one event per cycle. A change that arrives while a cycle
// runs is not lost: the task then settles and runs once more.
runtime::Task<void> settle(App& app, std::shared_ptr<WatcherShared> shared) {
  for (;;) {
    Clock::time_point seen;
    for (;;) {
      co_await runtime::sleep_for(kSettleStep);
      std::lock_guard g(shared->last_change_mutex);
      if (Clock::now() - shared->last_change >= kQuietPeriod) {
        seen = shared->last_change;
        break;
      }
    }
    co_await inventory_manager::update_caches(app);
    app.events.emit("mod-folder-changed", nullptr);

    // Same lock order as the change handler: last change, then settle flag.
    // The handler sets the time under the first lock before it looks at the
    // flag, so a change is either seen here or starts a new task.
    std::lock_guard g(shared->last_change_mutex);
    if (shared->last_change != seen) continue;
    std::lock_guard s(shared->settle_mutex);
    shared->settle_pending = false;
    co_return;
  }
}

void on_change(App& app, const std::shared_ptr<WatcherShared>& shared, const platform::FolderChange& change) {
  if (change.error) {
    logger::error(app, "[WATCHER] Watcher failed: " + *change.error);
    return;
  }
  if (!is_relevant_change(change.paths)) return;
  std::lock_guard g(shared->last_change_mutex);
  shared->last_change = Clock::now();
  std::lock_guard s(shared->settle_mutex);
  if (!shared->settle_pending) {
    shared->settle_pending = true;
    app.runtime.spawn(settle(app, shared));
  }
}

}  // namespace

bool is_relevant_change(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    const std::string ext = text::to_lower_ascii(path_to_utf8(p.extension()));
    if (ext == ".scs" || ext == ".zip" || ext == ".txt") return true;
  }
  return false;
}

Result<std::shared_ptr<DirectoryWatcher>> start_watcher(App& app, const std::vector<std::string>& paths) {
  auto shared = std::make_shared<WatcherShared>();
  auto notifier = app.platform.create_notifier(
      [&app, shared](const platform::FolderChange& change) { on_change(app, shared, change); });
  if (!notifier.ok()) return std::move(notifier).take_error();
  for (const auto& path : paths) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path_from_utf8(path), ec)) continue;
    // A watch that cannot be added is not reported; the line is logged anyway.
    (void)notifier.value()->watch(path_from_utf8(path));
    logger::info(app, "[WATCHER] Monitoring: " + path);
  }
  return std::make_shared<DirectoryWatcher>(std::move(notifier).value(), shared);
}

runtime::Task<Status> update_watcher_paths(App& app, std::vector<std::string> paths) {
  auto slot = co_await app.state.watcher->lock();
  // Drop the old watcher first: its watches end before the new ones start.
  slot->reset();
  auto watcher = start_watcher(app, paths);
  if (!watcher.ok()) co_return Error{"[SYS] Watcher restart failed"};
  *slot = std::move(watcher).value();
  co_return ok_status();
}

}  // namespace kalvreth::directory_watcher
