// The game guard: whether one of the two games is running (they hold their mod
// archives open, so mod folders must not be changed then), and the blocking
// part of bulk deletion.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/platform.hpp"

namespace kalvreth::game_guard {

// The games' process image names, in the order they are looked for. The names
// without ".exe" catch native builds and tools that report bare names.
inline constexpr std::array<std::string_view, 4> GAME_IMAGE_NAMES = {"eurotrucks2.exe", "amtrucks.exe", "eurotrucks2",
                                                                     "amtrucks"};

// Arguments for `cmd` that ask the Windows task list for processes with
// exactly this image name, without a header line.
std::vector<std::string> tasklist_query_args(std::string_view image);

// The Windows check: one task-list query per name, in order, stopping at the
// first whose output (lower-cased) contains the name. A query whose child
// cannot be started counts as a miss.
bool is_game_running_tasklist(platform::ProcessRunner& runner);

// True when one of the names equals a game image name, ignoring ASCII case.
bool is_game_running_in(const std::vector<std::string>& process_names);

// The check for this platform: the task list on Windows, the process list elsewhere.
bool is_game_running(platform::Platform& platform);

// Deletes each file in order with file_scanner::delete_file, going on after a
// failure. Error "[FS] Deletion Errors: {}" lists "{path}: {reason}" for every
// failure, joined with ", ". Files deleted before a failure stay deleted.
Status delete_files(const std::vector<std::string>& paths);

}  // namespace kalvreth::game_guard
