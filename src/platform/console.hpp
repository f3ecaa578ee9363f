// The program's console: the user's request to stop it (SIGINT and SIGTERM;
// on Windows Ctrl+C, Ctrl+Break, closing the console window, logoff and
// shutdown) and the command line as UTF-8 text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalvreth::platform {

// While it exists, a stop request no longer ends the process: a thread of
// its own calls `on_request` at the first one (later ones are ignored; the
// stop is under way). Destroyed, it restores the system's handling, so a
// request from then on ends the process as it would without it; on Windows
// the system waits for that before it closes the console (about five
// seconds). One watcher per process.
class StopRequestWatcher {
 public:
  // nullptr when the requests cannot be watched (the reason is printed).
  static std::unique_ptr<StopRequestWatcher> start(std::function<void()> on_request);
  virtual ~StopRequestWatcher() = default;
};

// A write to a closed socket or pipe fails with an error instead of ending
// the process (SIGPIPE on Linux; nothing to do on Windows).
void ignore_broken_pipes();

// The program's arguments (without the program itself) as UTF-8; on Windows
// they are read from the wide command line, whatever the code page.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace kalvreth::platform
