// Cancel flags of running downloads and good-block counts of part files: see
// transfers.hpp.
#include "services/transfers.hpp"

#include <algorithm>

namespace kalvreth::transfers {

// Two mutex-guarded stores for downloads. A download calls begin, then end with the flag it was
// given; a cancel in between sets that shared flag, while one that comes first waits in
// early_cancels_ until begin consumes it. Part counts live in a map, and a deque holds the same
// keys in order of first recording, for eviction.
std::pair<std::string, CancelFlag> DownloadRegistry::begin(std::string id) {
  std::lock_guard lock(mu_);
  if (id.empty()) id = "dl-" + std::to_string(++next_);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (auto early = std::find(early_cancels_.begin(), early_cancels_.end(), id); early != early_cancels_.end()) {
    early_cancels_.erase(early);
    flag->store(true);
  }
  running_.emplace(id, flag);
  return {std::move(id), std::move(flag)};
}

void DownloadRegistry::end(const std::string& id, const CancelFlag& flag) {
  std::lock_guard lock(mu_);
  auto [first, last] = running_.equal_range(id);
  for (auto it = first; it != last; ++it) {
    // Several running downloads may share an id, so the flag's pointer identity picks the entry;
    // erasing by id would drop the others too.
    if (it->second != flag) continue;
    running_.erase(it);
    return;
  }
}

bool DownloadRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto [first, last] = running_.equal_range(id);
  if (first != last) {
    for (auto it = first; it != last; ++it) it->second->store(true);
    return true;
  }
  if (std::find(early_cancels_.begin(), early_cancels_.end(), id) == early_cancels_.end()) {
    early_cancels_.push_back(id);
    // A 65th waiting id pushes out the oldest, whose download would then start uncancelled.
    if (early_cancels_.size() > MAX_EARLY_CANCELS) early_cancels_.pop_front();
  }
  return false;
}

void PartCounts::record(const std::string& game, const std::string& name, PartCount count) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(game, name);
  auto [it, inserted] = counts_.insert_or_assign(key, count);
  // A recount replaces the value but keeps the key's place in order_, which must hold each key
  // once.
  if (!inserted) return;
  order_.push_back(std::move(key));
  if (order_.size() > MAX_PART_COUNTS) {
    counts_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<PartCount> PartCounts::find(const std::string& game, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find({game, name});
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

void PartCounts::forget(const std::string& game, const std::string& name) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(game, name);
  // Both containers hold the same keys, so past this check the find below cannot yield end(),
  // which erase must not get.
  if (counts_.erase(key) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), key));
}

}  // namespace kalvreth::transfers
