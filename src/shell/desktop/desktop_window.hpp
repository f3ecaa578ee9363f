// The one window of the desktop program: a GTK window with a WebKit view that
// shows the embedded page from the kalvreth:// scheme, carries the page's
// commands to the dispatcher and the engine's events to the page, offers the
// native folder picker and a link opener, and runs the close hook.
#pragma once

#include <memory>
#include <string_view>

namespace kalvreth {
struct App;
class Dispatcher;
}  // namespace kalvreth

namespace kalvreth::shell::desktop {

// The page's own URI scheme and its address.
inline constexpr std::string_view PAGE_SCHEME = "kalvreth";
inline constexpr std::string_view PAGE_URI = "kalvreth://main/index.html";

class DesktopWindow {
 public:
  // Needs gtk_init to have succeeded. Builds the window and its view; nothing
  // is shown or loaded before run().
  DesktopWindow(App& app, Dispatcher& dispatcher);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Shows the window, loads the page and runs the GTK main loop until the
  // window is gone. Closing it runs lib::on_close_requested first.
  void run();
  // Closes the window as closing it does (the program does this on a stop
  // signal). Main thread only.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvreth::shell::desktop
