// Atomic file writes and whole-file reads: see atomic_file.hpp.
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalvreth {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failing close (it can carry a delayed write error).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

std::string os_error_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

Status write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view content, bool private_file) {
  // A leftover temporary file (or a link put in its place) is removed first
  // and the new one made afresh, so that the write can never go through a
  // link to somewhere else, nor keep the mode of an old file.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Error{os_error_text(errno)};
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file ? 0600 : 0644));
  if (fd.get() < 0) return Error{os_error_text(errno)};
  if (private_file && ::fchmod(fd.get(), 0600) != 0) return Error{os_error_text(errno)};
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Error{os_error_text(errno)};
  if (fd.close() != 0) return Error{os_error_text(errno)};
  if (::rename(temp.c_str(), target.c_str()) != 0) return Error{os_error_text(errno)};
  // Make the rename durable; a folder that cannot be opened or flushed does
  // not undo a rename that has already happened.
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return ok_status();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{os_error_text(errno)};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kalvreth
