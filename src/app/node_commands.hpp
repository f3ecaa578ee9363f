// Commands that only the headless program offers: a browser has no native
// folder picker, so kalvreth-node lets its page walk the folders itself.
#pragma once

namespace kalvreth {
class Dispatcher;
}

namespace kalvreth::lib {

// Permits and registers "list_directories" ({path} -> {path, parent, folders}).
// Call it next to register_commands, in kalvreth-node only: the desktop window
// has the native picker and must not widen its command list.
void register_node_commands(Dispatcher& dispatcher);

}  // namespace kalvreth::lib
