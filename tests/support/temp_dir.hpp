// A temporary folder that is removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/utf8_path.hpp"

namespace kalvreth::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_to_utf8(path_); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / path_from_utf8(name); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);
// The file is readable and writable by its owner alone: mode 0600 on POSIX
// systems, a DACL that grants nobody else anything on Windows.
bool is_owner_only_file(const std::filesystem::path& p);
// Wine runs the Windows tests here. It keeps no DACL of its own for a file
// (it maps one to Unix permission bits and back), so owner-only DACLs can only
// be checked on Windows itself.
bool running_under_wine();
// Deterministic pseudo-random bytes, different for each seed.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace kalvreth::testing
