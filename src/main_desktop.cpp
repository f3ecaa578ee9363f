// kalvreth: the desktop program. One window shows the interface page; the
// engine behind it is the same as kalvreth-node's, started by the same set-up
// before the page is served.
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "app/stop_control.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "services/app.hpp"
#include "shell/desktop/desktop_platform.hpp"
#include "shell/desktop/desktop_window.hpp"

namespace {

constexpr const char* kNoDisplay =
    "kalvreth: no graphical display is available (%s).\n"
    "kalvreth needs a desktop session to open its window. Without one, run kalvreth-node instead: the same\n"
    "engine without a window, with its interface in a web browser (it prints the address to open).\n";

bool has_display_variable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
  kalvreth::runtime::keep_block_buffers_mapped();
  // No display: stop before anything is started or written.
  if (!has_display_variable()) {
    std::fprintf(stderr, kNoDisplay, "DISPLAY and WAYLAND_DISPLAY are not set");
    return 1;
  }
  g_set_prgname("kalvreth");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, kNoDisplay, "the display cannot be opened");
    return 1;
  }
  g_set_application_name(std::string(kalvreth::lib::PRODUCT_NAME).c_str());
  signal(SIGPIPE, SIG_IGN);

  kalvreth::runtime::Runtime runtime;
  auto native = kalvreth::platform::make_native_platform();
  kalvreth::shell::desktop::DesktopPlatform platform(*native);
  kalvreth::lib::StopControl stop;
  {
    kalvreth::App app(runtime, platform);
    kalvreth::Dispatcher dispatcher(app);
    kalvreth::lib::register_commands(dispatcher);

    // The window, while it is shown; the main thread's alone.
    kalvreth::shell::desktop::DesktopWindow* shown = nullptr;
    const auto close_hook = [&app] { kalvreth::lib::on_close_requested(app); };
    // A stop signal closes the window the way closing it does, on the main
    // thread. Before the window is shown (during the set-up) the stop cuts
    // the set-up short and no window is shown.
    stop.watch_signals([&stop, &shown, close_hook] {
      stop.begin(close_hook, 0);
      g_idle_add(
          [](gpointer window) -> gboolean {
            if (auto* w = *static_cast<kalvreth::shell::desktop::DesktopWindow**>(window)) w->close();
            return G_SOURCE_REMOVE;
          },
          &shown);
    });

    // The set-up finishes (first inventory included) before the page is served.
    kalvreth::lib::setup(app);

    if (!stop.begun()) {
      kalvreth::shell::desktop::DesktopWindow window(app, dispatcher);
      shown = &window;
      window.run();
      shown = nullptr;
    }
    // Closed, by the user or by a signal: the process ends within the stop
    // limit from here.
    stop.begin(close_hook, 0);
    close_hook();
    // Background tasks refer to the application: end them before it goes.
    runtime.stop();
    stop.finish();
  }
  return 0;
}
