// Stop requests and arguments on Linux: see platform/console.hpp. Stop
// signals reach a thread of their own through a pipe: a signal handler may do
// next to nothing, and blocking the signals instead would pass the blocked
// mask on to every child (the page's web process, a file manager opened from
// the interface).
#include "platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace kalvreth::platform {
namespace {

constexpr char kSignalled = 's';
constexpr char kFinished = 'f';

// The write end of the watcher's pipe, for the handler.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) (void)!::write(fd, &kSignalled, 1);
  errno = saved;
}

void set_stop_signal_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

class SignalWatcher final : public StopRequestWatcher {
 public:
  SignalWatcher(const int (&pipe)[2], std::function<void()> on_request) : read_(pipe[0]), write_(pipe[1]) {
    g_signal_pipe.store(write_);
    set_stop_signal_handler(on_stop_signal);
    thread_ = std::thread([this, on_request = std::move(on_request)] { watch(on_request); });
  }

  ~SignalWatcher() override {
    // A signal from now on ends the process as it would without us.
    set_stop_signal_handler(SIG_DFL);
    g_signal_pipe.store(-1);
    (void)!::write(write_, &kFinished, 1);
    thread_.join();
    ::close(read_);
    ::close(write_);
  }

 private:
  void watch(const std::function<void()>& on_request) const {
    bool signalled = false;
    for (;;) {
      pollfd pipe{read_, POLLIN, 0};
      if (::poll(&pipe, 1, -1) < 0) continue;  // EINTR: one of ours landed here
      char bytes[64];
      const ssize_t n = ::read(read_, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == kFinished) return;
        if (bytes[i] == kSignalled && !signalled) {
          signalled = true;
          on_request();
        }
      }
    }
  }

  const int read_;
  const int write_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StopRequestWatcher> StopRequestWatcher::start(std::function<void()> on_request) {
  int pipe[2] = {-1, -1};
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("kalvreth: cannot watch for stop signals");
    return nullptr;
  }
  return std::make_unique<SignalWatcher>(pipe, std::move(on_request));
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace kalvreth::platform
