// What the interface needs to follow downloads beyond their progress events:
// a cancel flag per running download, found by the id the page gave it, and
// the number of good blocks last counted in each part file (by a download or
// by the background repair), so that unfinished files can be shown with how
// much of them is there. Shared by the download and the repair; thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kalvreth::transfers {

// Ids cancelled before their download had started, remembered for it.
inline constexpr std::size_t MAX_EARLY_CANCELS = 64;
// Part files whose good blocks are remembered; the oldest is forgotten first.
inline constexpr std::size_t MAX_PART_COUNTS = 4096;

// Set once the player asked to stop the download.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry {
 public:
  // Registers a running download. Its flag starts set when the id was
  // cancelled before the download got here (the page may ask right after
  // starting it). An empty id gets a fresh one of the form "dl-<n>".
  std::pair<std::string, CancelFlag> begin(std::string id);
  // The download has ended; its id is free again.
  void end(const std::string& id, const CancelFlag& flag);
  // True when a running download had the id (its flag is now set); otherwise
  // the id is remembered, and a download that registers it later starts
  // cancelled.
  bool cancel(const std::string& id);

 private:
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::multimap<std::string, CancelFlag> running_;
  std::deque<std::string> early_cancels_;
};

// How many blocks of a part file hold the right bytes, as last counted.
struct PartCount {
  std::uint64_t good_blocks = 0;
  std::uint64_t total_blocks = 0;
  std::uint64_t size = 0;  // the complete file's size the count refers to
};

class PartCounts {
 public:
  void record(const std::string& game, const std::string& name, PartCount count);
  std::optional<PartCount> find(const std::string& game, const std::string& name) const;
  void forget(const std::string& game, const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, PartCount> counts_;
  std::deque<std::pair<std::string, std::string>> order_;
};

struct Transfers {
  DownloadRegistry downloads;
  PartCounts parts;
};

}  // namespace kalvreth::transfers
