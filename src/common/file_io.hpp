// Files by path and by handle, the same on every system: POSIX descriptors on
// Linux (file_io_posix.cpp), handles opened with UTF-16 paths on Windows
// (file_io_windows.cpp, with the \\?\ prefix for long paths). Errors are the
// system's codes, so each caller keeps its own wording; error_text() gives
// the usual "<message> (os error <code>)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/utf8_path.hpp"

namespace kalvreth::file_io {

// errno on Linux, GetLastError() on Windows; 0 is success.
using ErrorCode = int;

// The largest offset a file may have on every system.
inline constexpr std::uint64_t MAX_OFFSET = static_cast<std::uint64_t>(INT64_MAX);

// A path given as UTF-8 text or as a path.
class PathArg {
 public:
  PathArg(const std::filesystem::path& p) : path_(p) {}
  PathArg(const std::string& utf8) : path_(path_from_utf8(utf8)) {}
  PathArg(const char* utf8) : path_(path_from_utf8(utf8)) {}
  const std::filesystem::path& get() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An open file, closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      (void)close();
      handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)close(); }

  bool is_open() const { return handle_ != INVALID; }
  // The descriptor (Linux) or HANDLE (Windows) as one integer, as the block
  // readers and writers take it.
  std::intptr_t handle() const { return handle_; }
  // Closes now and reports a failing close (it can carry a delayed write error).
  ErrorCode close();

  static constexpr std::intptr_t INVALID = -1;

 private:
  std::intptr_t handle_ = INVALID;
};

enum class Mode {
  read,             // an existing file; opening never blocks on a FIFO
  write_truncate,   // created when missing, emptied otherwise
  write_keep,       // created when missing, content kept
  read_write_keep,  // the same, for reading and writing
  append,           // created when missing; every write goes to the end
  create_new,       // must not exist yet
};

struct OpenOptions {
  // Readable and writable by the current user only (mode 0600; on Windows a
  // protected DACL for the current user).
  bool owner_only = false;
  // Refuse a symbolic link (or reparse point) in the last component.
  bool no_follow = false;
};

ErrorCode open(const PathArg& path, Mode mode, File& out, OpenOptions options = {});

struct FileStatus {
  std::uint64_t size = 0;
  // Bytes the file takes on the disk (less than `size` for a sparse file).
  std::uint64_t allocated = 0;
  bool regular = false;
  bool directory = false;
  // Others than the owner have some access (POSIX mode bits; on Windows the
  // DACL grants some other account or is missing).
  bool shared = false;
};
ErrorCode status(const File& file, FileStatus& out);
// Follows links.
ErrorCode status(const PathArg& path, FileStatus& out);

// Reads until `want` bytes are in `buf` or the file ends; `got` says how many.
ErrorCode read(const File& file, void* buf, std::size_t want, std::size_t& got);
ErrorCode read_at(std::intptr_t file, void* buf, std::size_t want, std::uint64_t offset, std::size_t& got);
// Writes all of `data`.
ErrorCode write(const File& file, std::string_view data);
ErrorCode write_at(std::intptr_t file, const void* data, std::size_t size, std::uint64_t offset);
ErrorCode resize(const File& file, std::uint64_t size);
// Flushes the file's data to the disk.
ErrorCode sync(const File& file);
// Makes the file the current user's only.
ErrorCode restrict_to_owner(const File& file);

// Creates the folder (its parent must exist) for the current user only:
// mode 0700, on Windows a protected DACL for the current user that the files
// made in it inherit.
ErrorCode create_private_folder(const PathArg& path);
// Takes away what others than the owner may do with an existing file (or
// folder, with `folder`). A link (or reparse point), or a file of the other
// kind, is left alone, so that nothing outside is changed through it.
ErrorCode make_owner_only(const PathArg& path, bool folder);

// Renames `from` to `to`, replacing `to`.
ErrorCode rename_replace(const PathArg& from, const PathArg& to);
// Gives `existing` the further name `created`; fails when `created` exists.
ErrorCode link_new(const PathArg& existing, const PathArg& created);
ErrorCode remove(const PathArg& path);
// Makes renames in the folder durable (a no-op where the file system's own
// journal does it).
ErrorCode sync_folder(const PathArg& folder);

// Read-ahead hints; ignored where the system has none.
void advise_sequential(const File& file);
void advise_will_need(std::intptr_t file, std::uint64_t offset, std::uint64_t length);

bool is_not_found(ErrorCode code);
bool is_already_there(ErrorCode code);
// A symbolic link met with no_follow.
bool is_link(ErrorCode code);
// The file system cannot give a file a second name.
bool is_no_hard_links(ErrorCode code);
// The system's code for "file too large".
ErrorCode too_large();

// "<message> (os error <code>)".
std::string error_text(ErrorCode code);
// The message alone.
std::string error_message(ErrorCode code);

#ifdef _WIN32
// The path for the wide file functions: with the \\?\ prefix (absolute,
// normalised, backslashes) once it is long enough to need it.
std::wstring windows_path(const std::filesystem::path& path);
#endif

}  // namespace kalvreth::file_io
