// The web API's access token: 256 random bits as 64 hex characters in the file
// "web_token" of the configuration folder, readable by its owner only.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/text.hpp"
#include "shell/web/web_server.hpp"

namespace kalvreth::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTokenFileName = "web_token";
constexpr std::size_t kTokenBytes = 32;
// A token file is 64 characters and a line break; anything much longer is not one.
constexpr std::size_t kMaxTokenFileBytes = 4096;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result, for writes whose close can fail.
  int close_now() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<std::string> random_hex(std::size_t bytes) {
  std::array<std::uint8_t, 64> buffer{};
  std::size_t filled = 0;
  while (filled < bytes) {
    const ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"[SYS] No secure random source for the web token: " + errno_text(errno)};
    }
    filled += static_cast<std::size_t>(n);
  }
  return text::hex_lower(std::span<const std::uint8_t>(buffer.data(), bytes));
}

bool is_token_text(std::string_view s) {
  if (s.size() != 2 * kTokenBytes) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The token kept in `path`, or nothing when there is none worth keeping
// (missing, a link, not a regular file, or not 64 hex characters). Errors are
// the ones that replacing the file would not cure.
Result<std::optional<std::string>> read_kept_token(const fs::path& path) {
  // O_NONBLOCK: a FIFO planted under this name must not hang the start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>();
    return Error{"[SYS] Cannot read " + path.string() + ": " + errno_text(errno)};
  }
  FileDescriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{"[SYS] Cannot read " + path.string() + ": " + errno_text(errno)};
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
    return std::optional<std::string>();
  }
  std::string content(kMaxTokenFileBytes, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"[SYS] Cannot read " + path.string() + ": " + errno_text(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  std::string token = text::trim(content);
  if (!is_token_text(token)) return std::optional<std::string>();
  // Anyone who can read the token can drive the node: keep it the owner's.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return Error{"[SYS] Cannot restrict the permissions of " + path.string() + ": " + errno_text(errno)};
  }
  return std::optional<std::string>(std::move(token));
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// Creates a temporary sibling that nobody else can have opened: a fresh name,
// O_EXCL, owner-only from the first moment.
Result<std::pair<fs::path, int>> create_private_temp(const fs::path& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = random_hex(8);
    if (!suffix.ok()) return std::move(suffix).take_error();
    fs::path temp = dir / ("." + std::string(kTokenFileName) + "." + suffix.value() + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair<fs::path, int>(std::move(temp), fd);
    if (errno != EEXIST) return Error{"[SYS] Cannot create " + temp.string() + ": " + errno_text(errno)};
  }
  return Error{"[SYS] Cannot create a temporary file in " + dir.string()};
}

// Writes the token to a temporary sibling, makes it durable and renames it
// over `path`, so the file is never seen half-written.
Status store_token(const fs::path& dir, const fs::path& path, const std::string& token) {
  auto temp = create_private_temp(dir);
  if (!temp.ok()) return std::move(temp).take_error();
  auto [temp_path, fd] = std::move(temp).value();
  FileDescriptor file(fd);
  auto fail = [&](const std::string& what, const std::string& detail) -> Status {
    ::unlink(temp_path.c_str());
    return Error{"[SYS] Cannot " + what + " " + path.string() + ": " + detail};
  };
  // The creation mode was filtered by the umask; the token file must be
  // exactly owner read and write, whatever the umask.
  if (::fchmod(fd, 0600) != 0) return fail("write", errno_text(errno));
  if (auto written = write_all(fd, token + "\n"); !written.ok()) return fail("write", written.error());
  if (::fsync(fd) != 0) return fail("write", errno_text(errno));
  if (file.close_now() != 0) return fail("write", errno_text(errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return fail("replace", errno_text(errno));
  // Without this the rename itself may be lost in a crash.
  FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
    return Error{"[SYS] Cannot sync the folder " + dir.string() + ": " + errno_text(errno)};
  }
  return ok_status();
}

}  // namespace

Result<std::string> load_or_create_web_token(const std::filesystem::path& config_dir) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return Error{"[SYS] Cannot create the folder " + config_dir.string() + ": " + ec.message()};
  const fs::path path = config_dir / kTokenFileName;
  auto kept = read_kept_token(path);
  if (!kept.ok()) return std::move(kept).take_error();
  if (kept.value()) return std::move(*kept.value());
  auto token = random_hex(kTokenBytes);
  if (!token.ok()) return token;
  if (auto stored = store_token(config_dir, path, token.value()); !stored.ok()) return std::move(stored).take_error();
  return token;
}

}  // namespace kalvreth::shell
