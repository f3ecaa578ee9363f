// The table of embedded files that the build generates from the interface
// page's output (cmake/embed_files.cmake); read only by assets.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace kalvreth::shell::detail {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index.js", ...
  std::string_view bytes;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace kalvreth::shell::detail
