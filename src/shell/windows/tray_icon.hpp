// The desktop program's icon in the Windows notification area: its tooltip
// shows the program's status, and its menu offers "Open" (the page's window
// again) and "Quit" (the closing sequence). It stands for the window's close
// hook, since the page's window belongs to the browser.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace kalvreth::shell::windows {

class TrayIcon {
 public:
  struct Actions {
    std::function<void()> open;
  };
  // Adds the icon; it is removed when the object goes.
  static Result<std::unique_ptr<TrayIcon>> create(const std::string& tooltip, Actions actions);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The tooltip's status line; may be called from any thread.
  void set_status(const std::string& status);
  // Serves the icon's menu until "Quit" is chosen or Windows ends the
  // session; on the thread that created the icon.
  void run();

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvreth::shell::windows
