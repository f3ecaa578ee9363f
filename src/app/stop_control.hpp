// How a program stops, within a bound. Told to stop (SIGINT, SIGTERM, the
// window closed), it asks every long blocking job to stop, runs the close hook
// and stops the runtime. A job may still not end (a read from a stalled disk,
// a router that never answers): the process then ends STOP_LIMIT after the
// stop began whatever is still running, with the close hook run first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/console.hpp"

namespace kalvreth::lib {

// Well inside the five seconds a user (or a service manager) gives a program
// before reaching for SIGKILL.
inline constexpr std::chrono::milliseconds STOP_LIMIT{4000};

class StopControl {
 public:
  StopControl();
  // finish()
  ~StopControl();
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  // From now on a stop request (SIGINT, SIGTERM; Ctrl+C or the console
  // closed on Windows) no longer ends the process: a thread calls
  // `on_signal` at the first of them (later ones are ignored; the stop is
  // under way). One StopControl per process does this.
  void watch_signals(std::function<void()> on_signal);

  // The stop has begun: long blocking jobs are asked to stop
  // (runtime::request_stop), and unless finish() comes first, `limit` from
  // now `last_words` runs, standard output is flushed and the process ends
  // with `exit_code` there and then. Only the first call counts; any thread.
  void begin(std::function<void()> last_words, int exit_code, std::chrono::milliseconds limit = STOP_LIMIT);
  bool begun() const;
  // Blocks until begin() has been called.
  void wait_until_begun();

  // The program stopped in time: ends the signal thread and the deadline.
  // Nothing of this object calls anything after it returns; safe to call
  // twice.
  void finish();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool begun_ = false;
  bool finished_ = false;
  std::thread deadline_;
  std::unique_ptr<platform::StopRequestWatcher> signal_watcher_;
};

}  // namespace kalvreth::lib
