// A complete application for tests: a runtime, the fake platform with its
// folders inside a temporary home, the App handle, and a recorder of every
// emitted event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/app.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kalvreth::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class EventRecorder {
 public:
  explicit EventRecorder(EventHub& hub);
  ~EventRecorder();
  std::vector<RecordedEvent> events();
  std::vector<RecordedEvent> named(const std::string& name);
  // Engine-log messages in order.
  std::vector<std::string> log_messages();
  // Waits until at least `count` events of that name arrived; false on time-out.
  bool wait_for(const std::string& name, std::size_t count, std::chrono::milliseconds limit);
  // Waits until a log message equal to `message` arrived; false on time-out.
  bool wait_for_log(const std::string& message, std::chrono::milliseconds limit);
  void clear();

 private:
  EventHub& hub_;
  std::uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

struct TestApp {
  TestApp();
  ~TestApp();

  TempDir home;
  FakePlatform platform;
  runtime::Runtime runtime{2, 4};
  App app{runtime, platform};
  EventRecorder recorder{app.events};

  // The configuration folder under the default (per-user) rules.
  std::filesystem::path config_dir() const { return home.path() / "data" / "com.quarvelund.kalvreth"; }
};

}  // namespace kalvreth::testing
