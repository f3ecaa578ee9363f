// Stopping within a bound: see stop_control.hpp. The stop requests come
// through the platform's watcher (platform/console.hpp).
#include "app/stop_control.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/stop.hpp"

namespace kalvreth::lib {

StopControl::StopControl() = default;

StopControl::~StopControl() {
  finish();
}

void StopControl::watch_signals(std::function<void()> on_signal) {
  if (signal_watcher_) return;
  signal_watcher_ = platform::StopRequestWatcher::start(std::move(on_signal));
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
  // A signal from now on ends the process as it would without us.
  signal_watcher_.reset();
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  changed_.notify_all();
  if (deadline_.joinable()) deadline_.join();
}

}  // namespace kalvreth::lib
