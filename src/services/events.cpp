// Event emitter: see events.hpp.
#include "services/events.hpp"

#include <vector>

namespace kalvreth {

std::uint64_t EventHub::subscribe(Listener listener) {
  std::lock_guard g(mu_);
  const auto id = ++next_id_;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void EventHub::unsubscribe(std::uint64_t id) {
  std::lock_guard g(mu_);
  listeners_.erase(id);
}

void EventHub::emit(const std::string& name, const Json& payload) {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard g(mu_);
    targets.reserve(listeners_.size());
    for (auto& [id, l] : listeners_) targets.push_back(l);
  }
  // Listeners run outside the lock so one may unsubscribe from inside.
  for (auto& l : targets) (*l)(name, payload);
}

}  // namespace kalvreth
