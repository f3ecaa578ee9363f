// Sub-folder listing for the in-page folder picker: see folder_browser.hpp.
#include "services/folder_browser.hpp"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/text.hpp"
#include "common/utf8_path.hpp"

namespace kalvreth::folder_browser {
namespace fs = std::filesystem;

namespace {

// The folder the text names, before normalisation.
Result<fs::path> resolve(std::string_view path, const std::optional<fs::path>& home) {
  const bool from_home = path.empty() || path == "~" || path.starts_with("~/");
  if (from_home) {
    if (!home || home->empty()) return Error{"[FS] The home folder is unknown"};
    if (path.size() <= 2) return *home;
    return *home / path_from_utf8(path.substr(2));
  }
  fs::path p = path_from_utf8(path);
  if (!p.is_absolute()) return Error{"[FS] Not a full path: " + std::string(path)};
  return p;
}

// "/a/b/../c/" -> "/a/c": no trailing separator except on the root itself.
fs::path normalise(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
  return n;
}

bool is_hidden(const std::string& name) {
  return !name.empty() && name.front() == '.';
}

// Visible before hidden, then by name ignoring ASCII case, then by the exact
// bytes so that "Mods" and "mods" keep a fixed order.
bool listing_order(const std::string& a, const std::string& b) {
  if (is_hidden(a) != is_hidden(b)) return !is_hidden(a);
  const std::string la = text::to_lower_ascii(a);
  const std::string lb = text::to_lower_ascii(b);
  if (la != lb) return la < lb;
  return a < b;
}

}  // namespace

std::optional<fs::path> home_folder() {
#ifdef _WIN32
  if (const wchar_t* env = ::_wgetenv(L"USERPROFILE"); env && *env) return fs::path(env);
#else
  if (const char* env = std::getenv("HOME"); env && *env) return fs::path(env);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
#endif
  return std::nullopt;
}

Result<FolderListing> list_subfolders(std::string_view path, const std::optional<fs::path>& home) {
  auto resolved = resolve(path, home);
  if (!resolved.ok()) return std::move(resolved).take_error();
  const fs::path folder = normalise(resolved.value());
  const std::string shown = path_to_utf8(folder);

  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Error{"[FS] Not a folder: " + shown};
  fs::directory_iterator it(folder, ec);
  if (ec) return Error{"[FS] Cannot read folder " + shown + ": " + ec.message()};

  FolderListing listing;
  listing.path = shown;
  if (folder.has_relative_path()) listing.parent = path_to_utf8(folder.parent_path());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error{"[FS] Cannot read folder " + shown + ": " + ec.message()};
    std::error_code entry_ec;
    // Follows symbolic links: a link to a folder is a folder the user may pick.
    if (!it->is_directory(entry_ec)) continue;
    std::string name = path_to_utf8(it->path().filename());
    if (!text::is_valid_utf8(name)) continue;
    listing.folders.push_back(std::move(name));
  }
  if (ec) return Error{"[FS] Cannot read folder " + shown + ": " + ec.message()};
  std::sort(listing.folders.begin(), listing.folders.end(), listing_order);
  return listing;
}

Json to_json(const FolderListing& listing) {
  Json out = Json::object();
  out["path"] = listing.path;
  out["parent"] = listing.parent ? Json(*listing.parent) : Json(nullptr);
  out["folders"] = listing.folders;
  return out;
}

}  // namespace kalvreth::folder_browser
