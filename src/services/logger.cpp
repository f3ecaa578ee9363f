// The engine log: see logger.hpp.
#include "services/logger.hpp"

#include <cstdio>

#include "common/file_io.hpp"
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

// One write per line, so lines from several threads never interleave.
void write_to_standard_output(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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

  write_to_standard_output("[" + timestamp + "] " + std::string(message) + "\n");

  const auto path = config_manager::config_dir(app) / LOG_FILE_NAME;
  // Owner-only: the log names friends, files and folders.
  file_io::File file;
  if (file_io::open(path, file_io::Mode::append, file, {.owner_only = true}) == 0) {
    (void)file_io::write(file, "[" + timestamp + "] [" + text::to_upper_ascii(log_type) + "] " + masked + "\n");
  }

  Json payload = Json::object();
  payload["message"] = masked;
  payload["log_type"] = std::string(log_type);
  payload["timestamp"] = timestamp;
  app.events.emit("engine-log", payload);
}

}  // namespace kalvreth::logger
