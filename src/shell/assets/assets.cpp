// Lookup of the embedded interface page: see assets.hpp.
#include "shell/assets/assets.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "shell/assets/asset_table.hpp"

namespace kalvreth::shell {
namespace {

// Looks up embedded files by request path. The first lookup turns the generated table into a map
// from each path to its bytes and its type from content_type_for; find_asset normalises the path
// before searching that map, and asset_paths lists its keys.
bool ends_with_icase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// Built once from the generated table; lookups afterwards only read it.
const std::map<std::string_view, Asset, std::less<>>& asset_map() {
  // Initialised once even when threads race here, and never deleted, so pointers from find_asset
  // stay valid through static destruction.
  static const auto* map = [] {
    auto* m = new std::map<std::string_view, Asset, std::less<>>();
    for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
      const auto& file = detail::kEmbeddedFiles[i];
      m->emplace(file.path, Asset{content_type_for(file.path), file.bytes});
    }
    return m;
  }();
  return *map;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Only the end of the path counts: "/a.woff2" does not end in ".woff", so the order of these two
  // entries does not matter.
  for (const auto& [extension, type] : kTypes) {
    if (ends_with_icase(path, extension)) return type;
  }
  return "application/octet-stream";
}

const Asset* find_asset(std::string_view path) {
  // "/index.html?v=2#top" is cut to "/index.html"; a bare "?v=2" becomes empty and falls to the
  // index page below.
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  // Browsers ask for the site's icon by this name on their own: it is the logo.
  if (path == "/favicon.ico") path = "/assets/logo.png";
  const auto& map = asset_map();
  // An empty path was replaced above, so front() has a character to read. A path without a leading
  // slash is not found.
  auto it = path.front() == '/' ? map.find(path) : map.end();
  return it == map.end() ? nullptr : &it->second;
}

std::vector<std::string_view> asset_paths() {
  std::vector<std::string_view> paths;
  for (const auto& entry : asset_map()) paths.push_back(entry.first);
  return paths;
}

}  // namespace kalvreth::shell
