// The event emitter towards the interface: named events with a JSON payload,
// fanned out to whoever listens (the window, the web API's event streams).
// Emitting never waits and never fails; an event nobody listens to is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/json.hpp"

namespace kalvreth {

class EventHub {
 public:
  using Listener = std::function<void(const std::string& name, const Json& payload)>;

  // Returns an id for unsubscribe().
  std::uint64_t subscribe(Listener listener);
  void unsubscribe(std::uint64_t id);

  void emit(const std::string& name, const Json& payload);

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kalvreth
