// Set-up order, readiness and close: see lib.hpp.
#include "app/lib.hpp"

#include <mutex>

#include "runtime/stop.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/directory_watcher.hpp"
#include "services/firewall.hpp"
#include "services/integrity_manager.hpp"
#include "services/inventory_manager.hpp"
#include "services/logger.hpp"
#include "services/p2p/node.hpp"

namespace kalvreth::lib {

namespace {

runtime::Task<void> store_watcher(App& app, std::shared_ptr<DirectoryWatcher> watcher) {
  auto slot = co_await app.state.watcher->lock();
  *slot = std::move(watcher);
}

}  // namespace

void setup(App& app) {
  // Before anything writes into the configuration folder.
  config_manager::protect_config_folder(app);
  firewall::install_rules(app);
  // The node starts in the background; the set-up goes on without it.
  app.runtime.spawn(p2p::run_start_up(app));
  const config_manager::Config config = config_manager::load_config(app);
  // The interface is not served before the first inventory is known.
  app.runtime.block_on(inventory_manager::update_caches(app));
  // A watcher that cannot be started leaves the program running without one.
  if (auto watcher = directory_watcher::start_watcher(app, {config.ats_path, config.ets2_path}); watcher.ok()) {
    app.runtime.block_on(store_watcher(app, std::move(watcher).value()));
  }
  // Left-over ".part" files are completed in the background, from now on.
  app.runtime.spawn(integrity_manager::run_integrity_loop(app));
}

runtime::Task<void> frontend_ready(App& app) {
  logger::info(app, "[SYS] Frontend READY. Scanning...");
  co_await inventory_manager::update_caches(app);
  app.events.emit("mod-folder-changed", nullptr);
}

void on_close_requested(App& app) {
  runtime::request_stop();
  std::call_once(app.close_hook_once, [&app] { firewall::remove_rules(app); });
}

}  // namespace kalvreth::lib
