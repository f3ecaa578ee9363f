// The program's frame: identity, the set-up order that starts every
// subsystem, readiness of the interface and the close hook. Both programs (the
// window and the headless node) run exactly this.
#pragma once

#include <string_view>

#include "runtime/runtime.hpp"

namespace kalvreth {
struct App;
class Dispatcher;
}  // namespace kalvreth

namespace kalvreth::lib {

inline constexpr std::string_view PRODUCT_NAME = "Kalvreth";
inline constexpr std::string_view VERSION = "0.3.1";
inline constexpr std::string_view WINDOW_LABEL = "main";
inline constexpr std::string_view WINDOW_TITLE = "Kalvreth v0.3.1 - Skerrafin 2";
inline constexpr int WINDOW_WIDTH = 800;
inline constexpr int WINDOW_HEIGHT = 600;

// Registers every command of the interface with the dispatcher.
void register_commands(Dispatcher& dispatcher);

// The set-up, on the calling (main) thread: firewall rules, configuration,
// the first inventory cycle (waited for), the folder watcher. Never fails.
void setup(App& app);

// The interface finished its own start-up: log, refresh, tell it.
runtime::Task<void> frontend_ready(App& app);

// The window is asked to close (or the headless node is told to stop): long
// blocking jobs are asked to stop and nothing more is logged, then the
// firewall rules are removed and the closing line printed. Runs once per
// application; a second caller, from any thread, waits for the first.
void on_close_requested(App& app);

}  // namespace kalvreth::lib
