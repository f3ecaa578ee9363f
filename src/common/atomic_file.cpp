// Atomic file writes and whole-file reads: see atomic_file.hpp.
#include "common/atomic_file.hpp"

#include "common/file_io.hpp"

namespace kalvreth {

std::string os_error_text(int errno_value) {
  return file_io::error_text(errno_value);
}

Status write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view content, bool private_file) {
  // A leftover temporary file (or a link put in its place) is removed first
  // and the new one made afresh, so that the write can never go through a
  // link to somewhere else, nor keep the mode of an old file.
  using file_io::error_text;
  if (auto e = file_io::remove(temp); e && !file_io::is_not_found(e)) return Error{error_text(e)};
  file_io::File file;
  if (auto e = file_io::open(temp, file_io::Mode::create_new, file, {.owner_only = private_file, .no_follow = true})) {
    return Error{error_text(e)};
  }
  if (private_file) {
    if (auto e = file_io::restrict_to_owner(file)) return Error{error_text(e)};
  }
  if (auto e = file_io::write(file, content)) return Error{error_text(e)};
  if (auto e = file_io::sync(file)) return Error{error_text(e)};
  if (auto e = file.close()) return Error{error_text(e)};
  if (auto e = file_io::rename_replace(temp, target)) return Error{error_text(e)};
  // Make the rename durable; a folder that cannot be opened or flushed does
  // not undo a rename that has already happened.
  (void)file_io::sync_folder(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
  return ok_status();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  file_io::File file;
  if (auto e = file_io::open(path, file_io::Mode::read, file)) return Error{file_io::error_text(e)};
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = 0;
    if (auto e = file_io::read(file, buf, sizeof buf, n)) return Error{file_io::error_text(e)};
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  return out;
}

}  // namespace kalvreth
