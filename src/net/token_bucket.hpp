// Internal to src/net: a token bucket, the relay's measure of how much a
// client may send (bytes) or ask for (calls) over time. Not thread-safe; its
// owner locks.
#pragma once

#include <algorithm>
#include <chrono>

namespace kalvreth::net::detail {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` tokens a second, at most `burst` saved up; it starts full.
  TokenBucket(double rate, double burst, Clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(burst), at_(now) {}

  // Takes `amount` tokens when there are that many; never goes into debt, so
  // a sender over its rate loses what is over it, and nothing waits.
  bool take(double amount, Clock::time_point now) {
    refill(now);
    if (tokens_ < amount) return false;
    tokens_ -= amount;
    return true;
  }

 private:
  void refill(Clock::time_point now) {
    if (now <= at_) return;  // a clock read on another thread may be a little older
    const double seconds = std::chrono::duration<double>(now - at_).count();
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
    at_ = now;
  }

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point at_;
};

}  // namespace kalvreth::net::detail
