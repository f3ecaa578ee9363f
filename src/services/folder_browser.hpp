// The folder browser behind kalvreth-node's in-page folder picker: the
// sub-folders of one folder, never its files. A browser has no native picker
// that yields a path, so the page walks the folders through this.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace kalvreth::folder_browser {

struct FolderListing {
  std::string path;                   // the folder, normalised, without a trailing separator
  std::optional<std::string> parent;  // nothing at the root
  std::vector<std::string> folders;   // names of the sub-folders
};

// The user's home folder ($HOME, else the password database), or nothing.
std::optional<std::filesystem::path> home_folder();

// Lists the sub-folders of `path`. An empty path means `home`; "~" and "~/..."
// start at `home`. Other relative paths are refused, as there is no folder
// they could sensibly be relative to. The path is normalised lexically
// ("a/./b/../c/" is "a/c"), so symbolic links keep the spelling the user chose.
// Symbolic links to folders count as folders; names that are not valid UTF-8
// are left out, as the page could not hand them back. Sorted by name ignoring
// ASCII case, hidden folders (a leading ".") after the others.
// Errors: "[FS] Not a folder: {}", "[FS] Cannot read folder {}: {}",
// "[FS] Not a full path: {}", "[FS] The home folder is unknown".
Result<FolderListing> list_subfolders(std::string_view path, const std::optional<std::filesystem::path>& home);

// {"path", "parent", "folders"} as the page reads it.
Json to_json(const FolderListing& listing);

}  // namespace kalvreth::folder_browser
