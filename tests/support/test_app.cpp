// Test application and event recorder: see test_app.hpp.
#include "support/test_app.hpp"

#include <filesystem>

namespace kalvreth::testing {

// Records the events of an application's hub and lets tests wait for them. The subscribed handler
// appends each event under the mutex and then wakes waiters, which search the whole list again, so
// events that came before the wait count too. Queries return copies, which stay valid while new
// events arrive. TestApp ties a recorder to an application in a temporary home.
EventRecorder::EventRecorder(EventHub& hub) : hub_(hub) {
  id_ = hub_.subscribe([this](const std::string& name, const Json& payload) {
    {
      std::lock_guard g(mu_);
      events_.push_back(RecordedEvent{name, payload});
    }
    cv_.notify_all();
  });
}

EventRecorder::~EventRecorder() {
  // The handler captures `this`, so it must be gone before the list and mutex are.
  hub_.unsubscribe(id_);
}

std::vector<RecordedEvent> EventRecorder::events() {
  std::lock_guard g(mu_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::named(const std::string& name) {
  std::lock_guard g(mu_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> EventRecorder::log_messages() {
  // Takes no lock here because named() takes it, and std::mutex cannot be locked twice by one
  // thread.
  std::vector<std::string> out;
  for (const auto& e : named("engine-log")) out.push_back(e.payload["message"].get<std::string>());
  return out;
}

bool EventRecorder::wait_for(const std::string& name, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // If two matching events are already stored, a wait for two returns at once; after clear() it
  // needs two new ones.
  return cv_.wait_for(l, limit, [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

bool EventRecorder::wait_for_log(const std::string& message, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] {
    for (const auto& e : events_)
      if (e.name == "engine-log" && e.payload["message"] == message) return true;
    return false;
  });
}

void EventRecorder::clear() {
  std::lock_guard g(mu_);
  events_.clear();
}

TestApp::TestApp() {
  // The members are already built when this body runs, so `app` exists before these folders are
  // set.
  platform.app_data = home.path() / "data";
  platform.docs = home.path() / "docs";
  platform.extra_roots = {home.path() / "data"};
  platform.exe_dir = home.path() / "bin";
  std::filesystem::create_directories(home.path() / "bin");
  // Never the public DHT routers: a test that wants a DHT brings its own.
  app.default_dht_bootstrap = std::vector<std::string>{};
}

TestApp::~TestApp() {
  // Background tasks refer to the application: stop them before it goes.
  runtime.stop();
}

}  // namespace kalvreth::testing
