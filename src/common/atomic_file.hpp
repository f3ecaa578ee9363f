// Writes that are never seen half-done: the text goes to a temporary sibling,
// is flushed to the disk, and is renamed over the target; then the folder is
// flushed so the rename itself survives a power cut.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace kalvreth {

// Error: the system's text of the failing write or rename. The temporary file
// is `temp` (created or truncated, owner-only when `private_file`).
Status write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view content, bool private_file = false);

// Reads a whole file. Error: the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

}  // namespace kalvreth
