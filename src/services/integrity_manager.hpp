// Integrity of downloads: verify_file_hash re-reads a finished file and
// compares its hash with the expected one; the background loop completes the
// ".part" files that interrupted downloads left in the mod folders, fetching
// only their missing or damaged blocks from friends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::integrity_manager {

// Block fetches of one file running at the same time.
inline constexpr unsigned REPAIR_FETCH_PERMITS = 2;
// Attempts to move a verified ".part" file to its final name.
inline constexpr int RENAME_ATTEMPTS = 3;
// Connecting to one friend during a repair may take this long.
inline constexpr std::chrono::seconds REPAIR_CONNECT_LIMIT{5};

// The pauses that keep the background work light. The defaults are the
// program's; tests shorten them.
struct IntegrityTimings {
  // Before the first pass and between the end of a pass and the next.
  std::chrono::steady_clock::duration period = std::chrono::seconds(300);
  // Before each ".part" file is repaired.
  std::chrono::steady_clock::duration pause_before_file = std::chrono::seconds(2);
  // After each block written; the block's fetch permit stays taken meanwhile.
  std::chrono::steady_clock::duration pause_after_write = std::chrono::milliseconds(100);
  // After each failed attempt to rename the verified file.
  std::chrono::steady_clock::duration pause_after_failed_rename = std::chrono::seconds(5);
};

// An unfinished download in a mod folder, as the interface lists it.
struct PartialFile {
  std::string name;        // the final name, without ".part"
  std::uint64_t size = 0;  // the part file's length
  // The space it takes on disk, at most its length; unknown where the system
  // does not keep files sparse.
  std::optional<std::uint64_t> bytes_present;
  // Blocks holding the right bytes, when a download or a repair of this run
  // has counted them for a file of this size.
  std::optional<std::uint64_t> good_blocks;
  std::optional<std::uint64_t> total_blocks;
};

// The part files in `folder` (the mod folder of `game`), in listing order.
// Blocking: it lists the folder.
std::vector<PartialFile> list_partial_files(App& app, const std::string& game, const std::string& folder);
// {name, size, bytes_present, good_blocks, total_blocks}, nulls where unknown.
Json to_json(const PartialFile& file);

// Hashes the file's bytes (never a cached value) and compares exactly,
// case-sensitively. Error: the text of a missing or unreadable file.
runtime::Task<Result<bool>> verify_file_hash(App& app, std::string path, std::string expected_hash);

// The background task, started once by the set-up and never ended: every
// period, one pass unless a game is running.
runtime::Task<void> run_integrity_loop(App& app, IntegrityTimings timings = {});

// What the loop does after each wait: skips the pass while a game runs
// (false), otherwise runs it to its end (true).
runtime::Task<bool> run_scheduled_pass(App& app, IntegrityTimings timings = {});

// One pass over both mod folders (ATS, then ETS2): each ".part" file is
// repaired in turn from the friends that have the file. Logs nothing; tells
// the interface "integrity-repair-start", then "integrity-repair-finished" or
// "integrity-repair-failed" ({name, error}).
runtime::Task<void> run_integrity_pass(App& app, IntegrityTimings timings = {});

}  // namespace kalvreth::integrity_manager
