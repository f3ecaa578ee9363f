// The interface page compiled into the program: both shells (the window's URI
// scheme and kalvreth-node's web server) serve these bytes, so nothing is read
// from disk at run time.
#pragma once

#include <string_view>
#include <vector>

namespace kalvreth::shell {

struct Asset {
  std::string_view content_type;  // e.g. "text/html; charset=utf-8"
  std::string_view bytes;
};

// The file at `path` ("/assets/index.js"; "/" is "/index.html", and
// "/favicon.ico" the logo "/assets/logo.png"; a query or fragment is
// ignored), or nullptr when the page has no such file. The result lives as
// long as the program.
const Asset* find_asset(std::string_view path);

// Every embedded path, sorted.
std::vector<std::string_view> asset_paths();

// The content type served for a file name, from its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace kalvreth::shell
