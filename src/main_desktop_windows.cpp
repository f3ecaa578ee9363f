// kalvreth.exe: the desktop program on Windows. The engine (the same set-up
// as kalvreth-node) serves the interface page on a loopback address with its
// access token, and the page is shown in an app window of Edge; the
// notification-area icon stands for the window's close hook: its "Quit" runs
// the closing sequence.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "app/node_commands.hpp"
#include "app/stop_control.hpp"
#include "common/utf8_path.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "services/app.hpp"
#include "services/config_manager.hpp"
#include "services/logger.hpp"
#include "shell/assets/assets.hpp"
#include "shell/web/web_server.hpp"
#include "shell/windows/app_window.hpp"
#include "shell/windows/tray_icon.hpp"

namespace {

void show_error(const std::string& text) {
  const std::wstring wide = kalvreth::path_from_utf8(text).native();
  ::MessageBoxW(nullptr, wide.c_str(), L"Kalvreth", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace kalvreth;
  runtime::keep_block_buffers_mapped();
  runtime::Runtime runtime;
  auto platform = platform::make_native_platform();
  lib::StopControl stop;
  int exit_code = 0;
  {
    App app(runtime, *platform);
    Dispatcher dispatcher(app);
    lib::register_commands(dispatcher);
    // The page runs in a browser, which has no folder picker that yields a
    // path: it browses folders through the engine, as with kalvreth-node.
    lib::register_node_commands(dispatcher);

    lib::setup(app);

    const auto config_dir = config_manager::config_dir(app);
    auto token = shell::load_or_create_web_token(config_dir);
    if (!token.ok()) {
      show_error("Cannot create the access token: " + token.error());
      exit_code = 1;
    } else {
      shell::WebServerOptions web;
      web.listen = shell::ListenAddress{"127.0.0.1", 0};  // a free port: the URL goes to the window directly
      web.token = token.value();
      web.page_files = [](std::string_view path) -> std::optional<std::pair<std::string_view, std::string_view>> {
        const shell::Asset* asset = shell::find_asset(path);
        if (!asset) return std::nullopt;
        return std::pair{asset->content_type, asset->bytes};
      };
      shell::WebServer server(dispatcher, app.events, web);
      if (auto started = server.start(); !started.ok()) {
        show_error(started.error());
        exit_code = 1;
      } else {
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=" + token.value();
        const auto profile = config_dir / "browser-window";
        auto open = [&app, url, profile] {
          if (auto shown = shell::windows::show_page(url, profile); !shown.ok()) logger::error(app, shown.error());
        };
        auto tray = shell::windows::TrayIcon::create(std::string(lib::WINDOW_TITLE), {open});
        if (!tray.ok()) logger::error(app, tray.error());
        std::uint64_t subscription = 0;
        if (tray.ok()) {
          tray.value()->set_status("Starting the peer-to-peer node");
          subscription = app.events.subscribe([icon = tray.value().get()](const std::string& name, const Json&) {
            if (name == "p2p-node-ready") icon->set_status("Online");
          });
        }
        open();
        if (tray.ok()) {
          tray.value()->run();
          app.events.unsubscribe(subscription);
        } else {
          // No icon to quit from: the program ends with the session.
          MSG message{};
          while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
        }
      }
      server.stop();
    }
    // Quit, or the session ends: the process ends within the stop limit from
    // here, whatever still runs.
    const auto close_hook = [&app] { lib::on_close_requested(app); };
    stop.begin(close_hook, exit_code);
    close_hook();
    // Background tasks refer to the application: end them before it goes.
    runtime.stop();
    stop.finish();
  }
  return exit_code;
}
