// The heartbeat: every 30 seconds the node tries to reach every friend and
// tells the interface which ones answered ("p2p-heartbeat"), so it can show
// them online. Started by the node's start-up once the node runs.
#pragma once

#include <chrono>

#include "runtime/runtime.hpp"

namespace kalvreth {
struct App;
}

namespace kalvreth::peer_manager {

inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{30};
// A pass waits this long for the local network's answers when some friend
// has no known address yet.
inline constexpr std::chrono::milliseconds UNKNOWN_FRIEND_WAIT{300};

// Starts the heartbeat loop in the background; it never ends.
void start_heartbeat(App& app);

// The loop: logs that it started, then runs a pass every `period`, each wait
// starting when the previous pass has ended.
runtime::Task<void> run_heartbeat(App& app, std::chrono::steady_clock::duration period = HEARTBEAT_PERIOD);

// One pass, holding the node slot throughout: asks discovery for every
// friend, then connects to each friend in the configuration's order with the
// inventory protocol, drops the connection at once, and emits the friends
// reached as [[peer_id, direct], ...] (direct: false when the connection went
// through a relay). A friend with no address in the book and no relay, while
// we are registered at no relay either, is not dialled (an offline friend
// costs nothing). Without a node or without friends nothing is emitted.
runtime::Task<void> run_heartbeat_pass(App& app);

}  // namespace kalvreth::peer_manager
