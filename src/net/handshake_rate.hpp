// Internal to src/net: how many new handshakes the endpoint takes from one
// source address per second, for endpoints that anyone may dial (a relay).
// Used on the I/O thread only.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <map>

namespace kalvreth::net::detail {

class HandshakeRate {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses remembered at once. A flood from more addresses than this
  // (each one validated by a Retry round trip first) finds no room and is
  // refused until older entries have refilled and can be forgotten.
  static constexpr std::size_t kMaxAddresses = 4096;

  // Whether a handshake from `from` may start now, at `per_second` from any
  // one address (up to that many at once after a quiet second).
  bool admit(const asio::ip::address& from, double per_second, Clock::time_point now) {
    const double burst = per_second < 1 ? 1 : per_second;
    auto it = buckets_.find(from);
    if (it == buckets_.end()) {
      if (buckets_.size() >= kMaxAddresses) forget_refilled(per_second, burst, now);
      if (buckets_.size() >= kMaxAddresses) return false;
      it = buckets_.emplace(from, Bucket{burst, now}).first;
    }
    Bucket& b = it->second;
    if (now > b.at) {
      b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at).count() * per_second);
      b.at = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  std::size_t remembered() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };

  // An address whose bucket would be full again is no different from one
  // never seen.
  void forget_refilled(double per_second, double burst, Clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const double refilled =
          it->second.tokens + std::chrono::duration<double>(now - it->second.at).count() * per_second;
      it = refilled >= burst ? buckets_.erase(it) : std::next(it);
    }
  }

  std::map<asio::ip::address, Bucket> buckets_;
};

}  // namespace kalvreth::net::detail
