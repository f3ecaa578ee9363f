// The desktop program's window on Windows: the interface page, served by the
// engine on a loopback address, in an app-style window of the Edge that
// ships with Windows (no tabs, no address bar), or in the default browser
// when Edge cannot be started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kalvreth::shell::windows {

// Edge's arguments for an app window on `url`, with a browser profile of the
// program's own in `profile_dir` (so the window is a browser instance of its
// own, and the page's storage is kept apart from the user's browsing).
std::vector<std::string> edge_app_arguments(const std::string& url, const std::filesystem::path& profile_dir, int width,
                                            int height);

// Where Edge is installed: the "App Paths" registration, then the usual
// folders. Nothing when it is not found.
std::optional<std::filesystem::path> find_edge();

// Shows the page: Edge's app window, or the default browser. Error: the
// system's text when neither could be started.
Status show_page(const std::string& url, const std::filesystem::path& profile_dir);

}  // namespace kalvreth::shell::windows
