// The file layer on POSIX systems: see file_io.hpp.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/file_io.hpp"

namespace kalvreth::file_io {
namespace {

// Carries out the file operations with POSIX descriptors, held by File as a wider integer. A
// failing call returns errno at once and success is 0, so callers can pass the code to the is_...
// tests or to error_text. Transfers loop until the whole amount is done or the file ends, and
// start again when a signal interrupts them. Calls that take a handle act on the file that was
// opened, even if its name has since been given to another.
int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// O_CREAT alone keeps existing content; only write_truncate empties a file.
int flags_of(Mode mode) {
  switch (mode) {
    case Mode::read:
      // O_NONBLOCK only matters for a FIFO or device where a file is
      // expected: opening it must not hang. Regular files ignore it.
      return O_RDONLY | O_NONBLOCK;
    case Mode::write_truncate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case Mode::write_keep:
      return O_WRONLY | O_CREAT | O_NONBLOCK;  // as for read_write_keep
    case Mode::read_write_keep:
      // Never blocks on a FIFO put where a file belongs (see Mode::read).
      return O_RDWR | O_CREAT | O_NONBLOCK;
    case Mode::append:
      return O_WRONLY | O_CREAT | O_APPEND;
    case Mode::create_new:
      // With O_EXCL an existing name fails with EEXIST, and a symbolic link counts as existing
      // even when it points nowhere.
      return O_WRONLY | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

void fill(const struct stat& st, FileStatus& out) {
  out.size = static_cast<std::uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  out.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  // Mask 077 covers group and others: 0640 leaves 040 and counts as shared, 0600 leaves 0 and does
  // not.
  out.shared = (st.st_mode & 077) != 0;
}

}  // namespace

ErrorCode File::close() {
  if (handle_ == INVALID) return 0;
  // The handle is marked INVALID before the call, so even a failing close is not tried again on a
  // number that may by then belong to another file.
  return ::close(fd_of(std::exchange(handle_, INVALID))) == 0 ? 0 : errno;
}

ErrorCode open(const PathArg& path, Mode mode, File& out, OpenOptions options) {
  const int flags = flags_of(mode) | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  // The permission bits apply only when the call creates the file, and the umask may reduce them.
  // An existing file keeps its mode, which is what restrict_to_owner is for.
  const int fd = ::open(path.get().c_str(), flags, options.owner_only ? 0600 : 0666);
  if (fd < 0) return errno;
  // The move assignment closes whatever `out` held before; on failure `out` is left as it was.
  out = File(fd);
  return 0;
}

ErrorCode status(const File& file, FileStatus& out) {
  struct stat st {};
  if (::fstat(fd_of(file.handle()), &st) != 0) return errno;
  fill(st, out);
  return 0;
}

ErrorCode status(const PathArg& path, FileStatus& out) {
  struct stat st {};
  if (::stat(path.get().c_str(), &st) != 0) return errno;
  fill(st, out);
  return 0;
}

// A single read may return less than asked, hence the loop. Success with `got` below `want`
// therefore means the end of the file, which read_whole_file uses to stop.
ErrorCode read(const File& file, void* buf, std::size_t want, std::size_t& got) {
  got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < want) {
    const ssize_t n = ::read(fd_of(file.handle()), p + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

ErrorCode read_at(std::intptr_t file, void* buf, std::size_t want, std::uint64_t offset, std::size_t& got) {
  got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < want) {
    // pread leaves the descriptor's own position alone, so block readers can share one descriptor.
    const ssize_t n = ::pread(fd_of(file), p + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

ErrorCode write(const File& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_of(file.handle()), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ErrorCode write_at(std::intptr_t file, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_of(file), p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress without an error would repeat forever, so it is reported as an I/O error.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

ErrorCode resize(const File& file, std::uint64_t size) {
  // Growing a file adds zero bytes at its end; the descriptor's position does not move.
  return ::ftruncate(fd_of(file.handle()), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

ErrorCode sync(const File& file) {
  return ::fsync(fd_of(file.handle())) == 0 ? 0 : errno;
}

ErrorCode restrict_to_owner(const File& file) {
  // Unlike the mode given to open, fchmod is not reduced by the umask.
  return ::fchmod(fd_of(file.handle()), 0600) == 0 ? 0 : errno;
}

ErrorCode create_private_folder(const PathArg& path) {
  return ::mkdir(path.get().c_str(), 0700) == 0 ? 0 : errno;
}

ErrorCode make_owner_only(const PathArg& path, bool folder) {
  // O_NOFOLLOW makes a link fail with ELOOP, O_DIRECTORY makes a non-folder fail, and O_NONBLOCK
  // keeps a FIFO from hanging the call.
  const int fd =
      ::open(path.get().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return errno;
  ErrorCode rc = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    rc = errno;
  } else if ((folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0) {
    // Only the owner's bits survive: 0755 becomes 0700 and 0644 becomes 0600.
    if (::fchmod(fd, st.st_mode & 0700) != 0) rc = errno;
  }
  ::close(fd);
  return rc;
}

ErrorCode rename_replace(const PathArg& from, const PathArg& to) {
  // The replacement is atomic, but both names must be on the same file system.
  return ::rename(from.get().c_str(), to.get().c_str()) == 0 ? 0 : errno;
}

ErrorCode link_new(const PathArg& existing, const PathArg& created) {
  return ::link(existing.get().c_str(), created.get().c_str()) == 0 ? 0 : errno;
}

ErrorCode remove(const PathArg& path) {
  // unlink removes a link itself, not its target, and does not remove folders.
  return ::unlink(path.get().c_str()) == 0 ? 0 : errno;
}

ErrorCode sync_folder(const PathArg& folder) {
  const int fd = ::open(folder.get().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ErrorCode rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

void advise_sequential(const File& file) {
  (void)::posix_fadvise(fd_of(file.handle()), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void advise_will_need(std::intptr_t file, std::uint64_t offset, std::uint64_t length) {
  (void)::posix_fadvise(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

bool is_not_found(ErrorCode code) {
  return code == ENOENT;
}
bool is_already_there(ErrorCode code) {
  return code == EEXIST;
}
bool is_link(ErrorCode code) {
  return code == ELOOP;
}
bool is_no_hard_links(ErrorCode code) {
  // link() reports EPERM on a file system without hard links, and EMLINK when the file already has
  // as many names as it may have.
  return code == EPERM || code == EOPNOTSUPP || code == EMLINK;
}
ErrorCode too_large() {
  return EFBIG;
}

std::string error_text(ErrorCode code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string error_message(ErrorCode code) {
  return std::error_code(code, std::system_category()).message();
}

}  // namespace kalvreth::file_io
#endif
