// The web API's access token: 256 random bits as 64 hex characters in the file
// "web_token" of the configuration folder, readable by its owner only.
#include <array>
#include <optional>
#include <system_error>

#include "common/file_io.hpp"
#include "common/secure_random.hpp"
#include "common/text.hpp"
#include "shell/web/web_server.hpp"

namespace kalvreth::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTokenFileName = "web_token";
constexpr std::size_t kTokenBytes = 32;
// A token file is 64 characters and a line break; anything much longer is not one.
constexpr std::size_t kMaxTokenFileBytes = 4096;

std::string errno_text(file_io::ErrorCode error) {
  return file_io::error_message(error);
}

Result<std::string> random_hex(std::size_t bytes) {
  std::array<std::uint8_t, 64> buffer{};
  if (auto filled = fill_secure_random(buffer.data(), bytes); !filled.ok()) {
    return Error{"[SYS] No secure random source for the web token: " + filled.error()};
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
  const std::string shown = path_to_utf8(path);
  file_io::File file;
  // Opening never blocks: a FIFO planted under this name must not hang the start-up.
  if (auto e = file_io::open(path, file_io::Mode::read, file, {.owner_only = true, .no_follow = true})) {
    if (file_io::is_not_found(e) || file_io::is_link(e)) return std::optional<std::string>();
    return Error{"[SYS] Cannot read " + shown + ": " + errno_text(e)};
  }
  file_io::FileStatus st;
  if (auto e = file_io::status(file, st)) return Error{"[SYS] Cannot read " + shown + ": " + errno_text(e)};
  if (!st.regular || st.size > kMaxTokenFileBytes) return std::optional<std::string>();
  std::string content(kMaxTokenFileBytes, '\0');
  std::size_t got = 0;
  if (auto e = file_io::read(file, content.data(), content.size(), got)) {
    return Error{"[SYS] Cannot read " + shown + ": " + errno_text(e)};
  }
  content.resize(got);
  std::string token = text::trim(content);
  if (!is_token_text(token)) return std::optional<std::string>();
  // Anyone who can read the token can drive the node: keep it the owner's.
  if (st.shared) {
    if (auto e = file_io::restrict_to_owner(file)) {
      return Error{"[SYS] Cannot restrict the permissions of " + shown + ": " + errno_text(e)};
    }
  }
  return std::optional<std::string>(std::move(token));
}

// Creates a temporary sibling that nobody else can have opened: a fresh name,
// created exclusively, owner-only from the first moment.
Result<std::pair<fs::path, file_io::File>> create_private_temp(const fs::path& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = random_hex(8);
    if (!suffix.ok()) return std::move(suffix).take_error();
    fs::path temp = dir / ("." + std::string(kTokenFileName) + "." + suffix.value() + ".tmp");
    file_io::File file;
    const auto e = file_io::open(temp, file_io::Mode::create_new, file, {.owner_only = true, .no_follow = true});
    if (e == 0) return std::pair<fs::path, file_io::File>(std::move(temp), std::move(file));
    if (!file_io::is_already_there(e)) {
      return Error{"[SYS] Cannot create " + path_to_utf8(temp) + ": " + errno_text(e)};
    }
  }
  return Error{"[SYS] Cannot create a temporary file in " + path_to_utf8(dir)};
}

// Writes the token to a temporary sibling, makes it durable and renames it
// over `path`, so the file is never seen half-written.
Status store_token(const fs::path& dir, const fs::path& path, const std::string& token) {
  auto temp = create_private_temp(dir);
  if (!temp.ok()) return std::move(temp).take_error();
  auto [temp_path, file] = std::move(temp).value();
  auto fail = [&](const std::string& what, const std::string& detail) -> Status {
    (void)file.close();
    (void)file_io::remove(temp_path);
    return Error{"[SYS] Cannot " + what + " " + path_to_utf8(path) + ": " + detail};
  };
  // The creation mode was filtered by the umask; the token file must be
  // exactly owner read and write, whatever the umask.
  if (auto e = file_io::restrict_to_owner(file)) return fail("write", errno_text(e));
  if (auto e = file_io::write(file, token + "\n")) return fail("write", errno_text(e));
  if (auto e = file_io::sync(file)) return fail("write", errno_text(e));
  if (auto e = file.close()) return fail("write", errno_text(e));
  if (auto e = file_io::rename_replace(temp_path, path)) return fail("replace", errno_text(e));
  // Without this the rename itself may be lost in a crash.
  if (auto e = file_io::sync_folder(dir)) {
    return Error{"[SYS] Cannot sync the folder " + path_to_utf8(dir) + ": " + errno_text(e)};
  }
  return ok_status();
}

}  // namespace

Result<std::string> load_or_create_web_token(const std::filesystem::path& config_dir) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return Error{"[SYS] Cannot create the folder " + path_to_utf8(config_dir) + ": " + ec.message()};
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
