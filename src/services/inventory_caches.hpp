// The four inventory caches: per game, the list of this node's mod files and
// the same list as compact JSON, each behind its own async reader/writer lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/sync.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth {

using ModFileList = std::shared_ptr<const std::vector<file_scanner::ModFile>>;

struct GameCaches {
  runtime::AsyncRwLock files_lock;
  ModFileList files = std::make_shared<const std::vector<file_scanner::ModFile>>();
  runtime::AsyncRwLock json_lock;
  std::shared_ptr<const std::string> json = std::make_shared<const std::string>("[]");
};

struct InventoryCaches {
  GameCaches ats;
  GameCaches ets2;
};

}  // namespace kalvreth
