// The per-game inventories of this node's mod files, kept in memory so the
// interface and friends get answers at once; rebuilt by a scan cycle that
// start-up, the interface, the watcher and repairs ask for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::inventory_manager {

// One scan cycle over both games ("ATS", then "ETS2").
runtime::Task<void> update_caches(App& app);

// The game's current list (game compared upper-cased); empty for any other
// game. The list is immutable and shared: a later cycle replaces it, never
// changes it, so no copy is needed.
runtime::Task<std::shared_ptr<const std::vector<file_scanner::ModFile>>> cached_files(App& app, std::string game);
// The game's list as compact JSON text; "[]" for any other game.
runtime::Task<std::shared_ptr<const std::string>> cached_json(App& app, std::string game);

}  // namespace kalvreth::inventory_manager
