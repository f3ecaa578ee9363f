// The game guard and the blocking part of bulk deletion: see game_guard.hpp.
#include "services/game_guard.hpp"

#include "common/text.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth::game_guard {

std::vector<std::string> tasklist_query_args(std::string_view image) {
  std::string query = "tasklist /FI \"IMAGENAME eq ";
  query += image;
  query += "\" /NH";
  return {"/C", std::move(query)};
}

bool is_game_running_tasklist(platform::ProcessRunner& runner) {
  for (std::string_view image : GAME_IMAGE_NAMES) {
    auto output = runner.run("cmd", tasklist_query_args(image));
    if (!output) continue;
    // The task list prints the image name as the process reported it; only the
    // output side is lower-cased, the names are lower case already.
    const std::string listing = text::to_lower_ascii(text::utf8_lossy(output->standard_output));
    if (listing.find(image) != std::string::npos) return true;
  }
  return false;
}

bool is_game_running_in(const std::vector<std::string>& process_names) {
  for (const auto& name : process_names) {
    const std::string lower = text::to_lower_ascii(name);
    for (std::string_view image : GAME_IMAGE_NAMES)
      if (lower == image) return true;
  }
  return false;
}

bool is_game_running(platform::Platform& platform) {
#ifdef _WIN32
  return is_game_running_tasklist(platform.process_runner());
#else
  return is_game_running_in(platform.running_process_names());
#endif
}

Status delete_files(const std::vector<std::string>& paths) {
  std::string failures;
  for (const auto& path : paths) {
    auto deleted = file_scanner::delete_file(path);
    if (deleted) continue;
    if (!failures.empty()) failures += ", ";
    failures += path + ": " + deleted.error();
  }
  if (!failures.empty()) return Error{"[FS] Deletion Errors: " + failures};
  return ok_status();
}

}  // namespace kalvreth::game_guard
