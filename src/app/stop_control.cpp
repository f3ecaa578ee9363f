// Stopping within a bound: see stop_control.hpp. Stop signals reach a thread
// of their own through a pipe: a signal handler may do next to nothing, and
// blocking the signals instead would pass the blocked mask on to every child
// (the page's web process, a file manager opened from the interface).
#include "app/stop_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/stop.hpp"

namespace kalvreth::lib {
namespace {

constexpr char kSignalled = 's';
constexpr char kFinished = 'f';

// The write end of the watching object's pipe, for the handler.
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

}  // namespace

StopControl::StopControl() = default;

StopControl::~StopControl() {
  finish();
}

void StopControl::watch_signals(std::function<void()> on_signal) {
  if (signal_watcher_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("kalvreth: cannot watch for stop signals");
    return;
  }
  g_signal_pipe.store(wake_[1]);
  set_stop_signal_handler(on_stop_signal);
  signal_watcher_ = std::thread([this, on_signal = std::move(on_signal)] { watch(on_signal); });
}

void StopControl::watch(std::function<void()> on_signal) {
  bool signalled = false;
  for (;;) {
    pollfd pipe{wake_[0], POLLIN, 0};
    if (::poll(&pipe, 1, -1) < 0) continue;  // EINTR: one of ours landed here
    char bytes[64];
    const ssize_t n = ::read(wake_[0], bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kFinished) return;
      if (bytes[i] == kSignalled && !signalled) {
        signalled = true;
        on_signal();
      }
    }
  }
}

void StopControl::begin(std::function<void()> last_words, int exit_code, std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  if (begun_ || finished_) return;
  begun_ = true;
  runtime::request_stop();
  const auto until = std::chrono::steady_clock::now() + limit;
  deadline_ = std::thread([this, last_words = std::move(last_words), exit_code, until] {
    std::unique_lock held(mu_);
    if (changed_.wait_until(held, until, [this] { return finished_; })) return;
    // Still running. The lock stays held, so finish() cannot return and let
    // the program tear down what the jobs still use.
    if (last_words) last_words();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_code);
  });
  changed_.notify_all();
}

bool StopControl::begun() const {
  std::lock_guard lock(mu_);
  return begun_;
}

void StopControl::wait_until_begun() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return begun_; });
}

void StopControl::finish() {
  if (signal_watcher_.joinable()) {
    // A signal from now on ends the process as it would without us.
    set_stop_signal_handler(SIG_DFL);
    g_signal_pipe.store(-1);
    (void)!::write(wake_[1], &kFinished, 1);
    signal_watcher_.join();
  }
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  changed_.notify_all();
  if (deadline_.joinable()) deadline_.join();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace kalvreth::lib
