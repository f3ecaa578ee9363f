// The platform as the desktop window sees it: the native platform with the
// path opener replaced by GIO's, which asks the desktop for the default
// handler and reports when there is none (xdg-open fails silently in many
// desktops).
#pragma once

#include "platform/platform.hpp"

namespace kalvreth::shell::desktop {

// Opens a folder or file with the desktop's default application through GIO.
// Error: "[SYS] Cannot open path: {}" with GIO's reason.
Status open_with_default_application(const std::string& path);

// Forwards everything to the wrapped platform except open_path.
class DesktopPlatform final : public platform::Platform {
 public:
  explicit DesktopPlatform(platform::Platform& native) : native_(native) {}

  std::optional<std::filesystem::path> roaming_app_data() override { return native_.roaming_app_data(); }
  std::optional<std::filesystem::path> documents() override { return native_.documents(); }
  std::vector<std::filesystem::path> extra_game_data_roots() override { return native_.extra_game_data_roots(); }
  std::optional<std::filesystem::path> executable_dir() override { return native_.executable_dir(); }
  platform::ProcessRunner& process_runner() override { return native_.process_runner(); }
  std::vector<std::string> running_process_names() override { return native_.running_process_names(); }
  Result<std::unique_ptr<platform::FolderNotifier>> create_notifier(ChangeHandler handler) override {
    return native_.create_notifier(std::move(handler));
  }
  Status open_path(const std::string& path) override { return open_with_default_application(path); }
  std::optional<std::uint32_t> udp_port_owner(std::uint16_t port) override { return native_.udp_port_owner(port); }
  std::optional<std::string> process_name(std::uint32_t pid) override { return native_.process_name(pid); }
  Status kill_process(std::uint32_t pid) override { return native_.kill_process(pid); }
  std::uint32_t current_pid() override { return native_.current_pid(); }

 private:
  platform::Platform& native_;
};

}  // namespace kalvreth::shell::desktop
