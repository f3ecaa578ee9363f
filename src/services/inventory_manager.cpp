// The inventory caches and their scan cycle: see inventory_manager.hpp.
#include "services/inventory_manager.hpp"

#include <chrono>
#include <thread>

#include "common/text.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/hash_cache.hpp"
#include "services/logger.hpp"

namespace kalvreth::inventory_manager {
namespace {

using file_scanner::ModFile;

GameCaches* caches_for(App& app, const std::string& game) {
  const std::string key = text::to_upper_ascii(game);
  if (key == "ATS") return &app.inventory.ats;
  if (key == "ETS2") return &app.inventory.ets2;
  return nullptr;
}

runtime::Task<void> scan_game(App& app, const std::string& game, const std::string& folder) {
  if (folder.empty()) {
    logger::info(app, "[INVENTORY] Skipping " + game + ": Path not set.");
    co_return;
  }
  logger::info(app, "[INVENTORY] Scanning " + game + ": " + folder);

  auto scan = [&app, game, folder]() {
    // Give the file writes that triggered this cycle a moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Unchanged files are answered from the hash cache; only new or changed ones are read.
    auto scanned = hash_cache::scan_directory(app, folder, file_scanner::HashMode::WithBlocks);
    if (!scanned.ok()) {
      logger::error(app, "[INVENTORY] CRITICAL FAIL " + game + ": " + scanned.error());
      return std::vector<ModFile>{};
    }
    logger::info(app, "[INVENTORY] " + game + " OK: " + std::to_string(scanned->size()) + " files.");
    return std::move(scanned).value();
  };
  std::vector<ModFile> files;
  try {
    files = co_await runtime::run_blocking(app.runtime, std::move(scan));
  } catch (const std::exception&) {
    // The scan job itself could not complete: the game's list becomes empty.
    files.clear();
  }

  auto list = std::make_shared<const std::vector<ModFile>>(std::move(files));
  auto json = std::make_shared<const std::string>(to_compact(file_scanner::to_json(*list)));

  GameCaches& caches = *caches_for(app, game);
  {
    auto guard = co_await caches.files_lock.write();
    caches.files = list;
  }
  {
    auto guard = co_await caches.json_lock.write();
    caches.json = json;
  }
}

// Forgets the hashes of folders that are no longer mod folders and writes the
// hash cache file if this cycle changed it. A failure costs nothing but
// hashing again after a restart, so it is not reported.
runtime::Task<void> save_hash_cache(App& app, const config_manager::Config& config) {
  std::vector<std::string> folders;
  for (const auto* folder : {&config.ats_path, &config.ets2_path}) {
    if (!folder->empty()) folders.push_back(*folder);
  }
  auto save = [&app, &folders]() { return hash_cache::end_cycle(app, folders); };
  (void)co_await runtime::run_blocking_result(app.runtime, std::move(save));
}

}  // namespace

runtime::Task<void> update_caches(App& app) {
  const config_manager::Config config = config_manager::load_config(app);
  logger::info(app, "[INVENTORY] Updating caches...");
  co_await scan_game(app, "ATS", config.ats_path);
  co_await scan_game(app, "ETS2", config.ets2_path);
  co_await save_hash_cache(app, config);
  logger::info(app, "[INVENTORY] Cycle finished.");
}

runtime::Task<ModFileList> cached_files(App& app, std::string game) {
  GameCaches* caches = caches_for(app, game);
  if (!caches) co_return std::make_shared<const std::vector<ModFile>>();
  // Only the reference is taken under the lock: a cycle replacing the list
  // never waits for a reader that is still using the old one.
  auto guard = co_await caches->files_lock.read();
  co_return caches->files;
}

runtime::Task<std::shared_ptr<const std::string>> cached_json(App& app, std::string game) {
  GameCaches* caches = caches_for(app, game);
  if (!caches) co_return std::make_shared<const std::string>("[]");
  auto guard = co_await caches->json_lock.read();
  co_return caches->json;
}

}  // namespace kalvreth::inventory_manager
