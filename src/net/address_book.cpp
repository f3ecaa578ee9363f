// Where nodes can be reached: see address_book.hpp.
#include "net/address_book.hpp"

#include <algorithm>

namespace kalvreth::net {

// Keeps a bounded, mutex-guarded list of addresses per node, ordered by latest sighting with the
// newest at the back. There is no timer: add, refresh and lookup drop stale entries themselves
// while they hold the lock, which this helper relies on. Adding an address the list lacks also
// tells the subscribers, once the lock is released.
void AddressBook::expire_locked(std::vector<Entry>& entries, Clock::time_point now) {
  std::erase_if(entries, [now](const Entry& e) { return e.source != "manual" && now - e.seen > kDiscoveredLifetime; });
}

void AddressBook::add(const NodeId& id, const asio::ip::udp::endpoint& address, const std::string& source) {
  const auto now = Clock::now();
  bool is_new = false;
  std::vector<Listener> to_tell;
  {
    std::lock_guard g(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) {
      // Only an unknown id can trigger this sweep, so updating a known node never evicts another.
      if (nodes_.size() >= kMaxNodes) {
        // Make room: drop the nodes whose addresses have all expired, else
        // the one seen longest ago.
        for (auto n = nodes_.begin(); n != nodes_.end();) {
          expire_locked(n->second, now);
          n = n->second.empty() ? nodes_.erase(n) : std::next(n);
        }
        if (nodes_.size() >= kMaxNodes) {
          auto last_seen = [](const std::vector<Entry>& e) { return e.empty() ? Clock::time_point{} : e.back().seen; };
          auto oldest = std::min_element(nodes_.begin(), nodes_.end(), [&](const auto& a, const auto& b) {
            return last_seen(a.second) < last_seen(b.second);
          });
          nodes_.erase(oldest);
        }
      }
      it = nodes_.emplace(id, std::vector<Entry>{}).first;
    }
    auto& entries = it->second;
    // Expiring before the search makes a late return count as new: an address seen at minute 0 and
    // announced again at minute 11 is erased, appended afresh and reported to listeners.
    expire_locked(entries, now);
    auto e = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.address == address; });
    if (e != entries.end()) {
      e->seen = now;
      // The source only ever changes to "manual"; a later announcement of the same address cannot
      // make it expire again.
      if (source == "manual") e->source = source;
      // Most recently seen last.
      std::rotate(e, e + 1, entries.end());
    } else {
      if (entries.size() >= kMaxAddressesPerNode) entries.erase(entries.begin());
      entries.push_back(Entry{address, source, now});
      is_new = true;
    }
    if (is_new)
      for (const auto& [token, l] : listeners_) to_tell.push_back(l);
  }
  // Calling the copies after unlocking lets a listener use the book without deadlock, but one
  // unsubscribed meanwhile may still be called once.
  for (const auto& l : to_tell) l(id);
}

bool AddressBook::refresh(const NodeId& id, const asio::ip::udp::endpoint& address) {
  std::lock_guard g(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  const auto now = Clock::now();
  // An expired address is removed here first, so it yields false instead of being revived.
  expire_locked(it->second, now);
  auto& entries = it->second;
  auto e = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.address == address; });
  if (e == entries.end()) return false;
  e->seen = now;
  // Moves the entry to the back: refreshing A in [A, B, C] gives [B, C, A].
  std::rotate(e, e + 1, entries.end());
  return true;
}

std::vector<asio::ip::udp::endpoint> AddressBook::lookup(const NodeId& id) {
  std::lock_guard g(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return {};
  expire_locked(it->second, Clock::now());
  std::vector<asio::ip::udp::endpoint> out;
  // Most recently seen first.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) out.push_back(e->address);
  return out;
}

void AddressBook::forget(const NodeId& id) {
  std::lock_guard g(mu_);
  nodes_.erase(id);
}

std::uint64_t AddressBook::subscribe(Listener listener) {
  std::lock_guard g(mu_);
  // Tokens start at 1, so 0 never names a subscription.
  listeners_[++next_token_] = std::move(listener);
  return next_token_;
}

void AddressBook::unsubscribe(std::uint64_t token) {
  std::lock_guard g(mu_);
  listeners_.erase(token);
}

}  // namespace kalvreth::net
