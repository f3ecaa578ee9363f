// The engine log: every line goes to standard output, to "kalvreth.log" in the
// configuration folder and to the interface as the event "engine-log". The
// user's name inside home-folder paths is masked before a line leaves the
// machine's screen (file and interface).
#pragma once

#include <string>
#include <string_view>

namespace kalvreth {
struct App;
}

namespace kalvreth::logger {

inline constexpr std::string_view LOG_FILE_NAME = "kalvreth.log";

// Replaces every occurrence of the user name found after the first "Users\"
// (Windows profile paths) and after the first "/home/" (Linux home folders)
// with "****".
std::string mask_user_name(std::string_view message);

// Never fails and may be called from any thread. Once the program has been
// told to stop (runtime::stop_requested) nothing more is logged: the jobs
// it cuts short are no news, and the closing line must be the last.
void log(App& app, std::string_view message, std::string_view log_type);

inline void info(App& app, std::string_view message) {
  log(app, message, "info");
}
inline void error(App& app, std::string_view message) {
  log(app, message, "error");
}
inline void success(App& app, std::string_view message) {
  log(app, message, "success");
}

}  // namespace kalvreth::logger
