// The engine log: see logger.hpp.
#include "services/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/text.hpp"
#include "runtime/stop.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"

namespace kalvreth::logger {
namespace {

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  if (what.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
  return s;
}

// The name between the first `marker` and the next `separator`, or empty.
std::string name_after(std::string_view message, std::string_view marker, char separator) {
  const auto at = message.find(marker);
  if (at == std::string_view::npos) return {};
  const auto start = at + marker.size();
  const auto end = message.find(separator, start);
  if (end == std::string_view::npos) return {};
  return std::string(message.substr(start, end - start));
}

// One write() call per line, so lines from several threads never interleave.
void write_all(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string mask_user_name(std::string_view message) {
  std::string masked(message);
  // Windows profile paths: C:\Users\<name>\...
  if (const std::string name = name_after(masked, "Users\\", '\\'); !name.empty()) {
    masked = replace_all(masked, name, "****");
  }
  // Linux home folders: /home/<name>/...
  if (const std::string name = name_after(masked, "/home/", '/'); !name.empty()) {
    masked = replace_all(masked, name, "****");
  }
  return masked;
}

void log(App& app, std::string_view message, std::string_view log_type) {
  if (runtime::stop_requested()) return;
  const std::string timestamp = text::local_time_hms();
  const std::string masked = mask_user_name(message);

  write_all(STDOUT_FILENO, "[" + timestamp + "] " + std::string(message) + "\n");

  const auto path = config_manager::config_dir(app) / LOG_FILE_NAME;
  // Owner-only: the log names friends, files and folders.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    write_all(fd, "[" + timestamp + "] [" + text::to_upper_ascii(log_type) + "] " + masked + "\n");
    ::close(fd);
  }

  Json payload = Json::object();
  payload["message"] = masked;
  payload["log_type"] = std::string(log_type);
  payload["timestamp"] = timestamp;
  app.events.emit("engine-log", payload);
}

}  // namespace kalvreth::logger
