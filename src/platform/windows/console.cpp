// Stop requests and arguments on Windows: a console control handler, and
// the wide command line: see platform/console.hpp.
#include "platform/console.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/windows/windows_parts.hpp"

// After windows.h, which it expects.
#include <shellapi.h>

namespace kalvreth::platform {
namespace {

// The watcher's state for the handler, which the system runs on a thread of
// its own for every event.
std::mutex g_mu;
std::function<void()> g_on_request;  // empty once the watcher is gone
bool g_requested = false;
HANDLE g_done = nullptr;  // set when the watcher is destroyed

BOOL WINAPI on_console_event(DWORD type) {
  std::function<void()> call;
  HANDLE done = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (!g_on_request) return FALSE;
    done = g_done;  // the system's handling: the process ends
    if (!g_requested) {
      g_requested = true;
      call = g_on_request;
    }
  }
  if (call) call();
  // The system ends the process as soon as this returns for these events:
  // give the program its closing sequence first (the system allows about
  // five seconds).
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(done, 4500);
  }
  return TRUE;
}

class ConsoleWatcher final : public StopRequestWatcher {
 public:
  explicit ConsoleWatcher(std::function<void()> on_request) {
    {
      std::lock_guard lock(g_mu);
      g_on_request = std::move(on_request);
      g_requested = false;
      g_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
  }
  ~ConsoleWatcher() override {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    HANDLE done = nullptr;
    {
      std::lock_guard lock(g_mu);
      g_on_request = nullptr;
      done = std::exchange(g_done, nullptr);
    }
    // A handler still waiting lets the system end the process now. The
    // event stays open: that handler may still wait on it.
    if (done != nullptr) ::SetEvent(done);
  }
};

}  // namespace

std::unique_ptr<StopRequestWatcher> StopRequestWatcher::start(std::function<void()> on_request) {
  return std::make_unique<ConsoleWatcher>(std::move(on_request));
}

void ignore_broken_pipes() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(windows_impl::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace kalvreth::platform
