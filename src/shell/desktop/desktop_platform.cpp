// GIO's path opener for the desktop window: see desktop_platform.hpp.
#include "shell/desktop/desktop_platform.hpp"

#include <gio/gio.h>

#include <memory>

namespace kalvreth::shell::desktop {

Status open_with_default_application(const std::string& path) {
  const std::string prefix = "[SYS] Cannot open path: ";
  if (path.empty()) return Error{prefix + "no path given"};
  GError* error = nullptr;
  // Thread-safe: the command that opens the configuration folder runs on a
  // runtime worker, and GIO needs no GTK main thread for this.
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, &error), g_free);
  if (!uri) {
    std::string reason = error ? error->message : "not a full path";
    g_clear_error(&error);
    return Error{prefix + reason};
  }
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    std::string reason = error ? error->message : "no application to open it";
    g_clear_error(&error);
    return Error{prefix + reason};
  }
  return ok_status();
}

}  // namespace kalvreth::shell::desktop
