// Whether the program has been told to stop (a stop signal, the window
// closed). Long blocking jobs (hashing a big file, scanning a folder, the
// search for the router) look at it between blocks and give up with
// STOPPING_TEXT, so that the process can end at once. A running program never
// takes it back.
#pragma once

#include <string_view>

namespace kalvreth::runtime {

inline constexpr std::string_view STOPPING_TEXT = "[SYS] Stopped: the program is closing";

void request_stop();
bool stop_requested();
// For tests that ask for a stop: takes it back, so later jobs run again.
void clear_stop_request();

}  // namespace kalvreth::runtime
